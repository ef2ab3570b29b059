#!/bin/sh
# One run of the Shadowsocks server benchmark: a 1 GiB download from nginx
# through ss-local, once with shadowsocks-libev's ss-server as the server and
# once with ours (a `listeners:` entry of type shadowsocks, every flow DIRECT,
# hosted by bench/executor's driver), for each method. nginx runs on core 1,
# the server under test on core 2, ss-local on core 3, curl on core 4.
# Prints MiB/s per server and method, the ratio, and each server's CPU time
# per GiB (utime + stime from /proc).
#
#   bench/shadowsocks/server_run.sh [executor_driver binary] [size in MiB]
set -eu
BIN=$(realpath "${1:-build/bench/bin/executor_driver}")
MIB=${2:-1024}
PW=zarvo-bench
TMP=$(mktemp -d)
PIDS=""
cleanup() {
  for p in $PIDS; do kill "$p" 2>/dev/null || true; done
  rm -rf "$TMP"
}
trap cleanup EXIT INT TERM

port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() {
  python3 -c 'import socket, sys, time
for _ in range(300):
    try:
        socket.create_connection(("127.0.0.1", int(sys.argv[1])), 1).close(); sys.exit(0)
    except OSError: time.sleep(0.1)
sys.exit(1)' "$1"
}
ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
HZ=$(getconf CLK_TCK)
# CPU seconds per GiB from a tick count spent on $MIB MiB.
per_gib() { echo "$1" | awk -v hz="$HZ" -v mib="$MIB" '{printf "%.2f", $1 / hz * 1024 / mib}'; }

echo "load average: $(cut -d' ' -f1-3 /proc/loadavg) (shared machine, other builds running)"

WEB=$(port)
mkdir -p "$TMP/www" "$TMP/home"
head -c $((MIB * 1048576)) /dev/zero >"$TMP/www/big"
cat >"$TMP/nginx.conf" <<EOF
daemon off; master_process off; worker_processes 1; pid $TMP/nginx.pid;
error_log $TMP/nginx.err;
events {}
http {
  access_log off; sendfile on;
  client_body_temp_path $TMP; proxy_temp_path $TMP; fastcgi_temp_path $TMP; uwsgi_temp_path $TMP; scgi_temp_path $TMP;
  server { listen 127.0.0.1:$WEB; root $TMP/www; }
}
EOF
taskset -c 1 nginx -c "$TMP/nginx.conf" -p "$TMP" 2>/dev/null &
PIDS="$PIDS $!"
wait_port "$WEB"

speed() {  # MiB/s of one download through the SOCKS port $1
  taskset -c 4 curl -s -o /dev/null -x "socks5h://127.0.0.1:$1" -w '%{speed_download}' "http://127.0.0.1:$WEB/big" |
    awk '{printf "%.1f", $1 / 1048576}'
}

# Times one download through ss-local in front of the server at port $1 whose
# process is $2; sets RATE (MiB/s) and CPU (server CPU-s per GiB).
measure() {
  LOCAL=$(port)
  taskset -c 3 ss-local -s 127.0.0.1 -p "$1" -l "$LOCAL" -m "$METHOD" -k "$PW" >/dev/null 2>&1 &
  CLIENT=$!
  wait_port "$LOCAL"
  T0=$(ticks "$2")
  RATE=$(speed "$LOCAL")
  CPU=$(per_gib $(($(ticks "$2") - T0)))
  kill $CLIENT
  wait $CLIENT 2>/dev/null || true
}

for METHOD in aes-128-gcm chacha20-ietf-poly1305; do
  SS=$(port)
  taskset -c 2 ss-server -s 127.0.0.1 -p "$SS" -m "$METHOD" -k "$PW" >/dev/null 2>&1 &
  SERVER=$!
  wait_port "$SS"
  measure "$SS" "$SERVER"
  THEIRS=$RATE THEIR_CPU=$CPU
  kill $SERVER
  wait $SERVER 2>/dev/null || true

  OUR=$(port)
  cat >"$TMP/config.yaml" <<EOF
mode: rule
log-level: error
listeners:
  - {name: ss-in, type: shadowsocks, listen: 127.0.0.1, port: $OUR, cipher: $METHOD, password: $PW, udp: false}
rules:
  - MATCH,DIRECT
EOF
  taskset -c 2 "$BIN" "$TMP/config.yaml" "$TMP/home" >"$TMP/driver.out" 2>&1 &
  DRV=$!
  wait_port "$OUR"
  measure "$OUR" "$DRV"
  OURS=$RATE OUR_CPU=$CPU
  kill $DRV
  wait $DRV 2>/dev/null || true

  echo "$METHOD ss-server ${THEIRS} MiB/s ${THEIR_CPU} CPU-s/GiB ours ${OURS} MiB/s ${OUR_CPU} CPU-s/GiB" \
    "ratio $(echo "$OURS $THEIRS" | awk '{printf "%.2f", $1 / $2}')"
done
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
