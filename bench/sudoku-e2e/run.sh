#!/bin/sh
# One run of the Sudoku end-to-end benchmark, every road beside its
# reference in the same minutes. nginx (the origin) runs on core 1, the
# server under test on core 2, the client under test on core 3, curl on
# core 4, the nginx front of (b) on core 5.
#
# (a) A $MIB MiB download through our core (a "sudoku" node behind its
#     mixed port) to our Sudoku server (a `listeners:` entry hosted by
#     bench/executor's driver, every flow DIRECT): legacy mask, packed
#     downlink, chacha20-poly1305, padding 0/0 and the defaults 10/30,
#     beside ss-local -> ss-server (shadowsocks-libev,
#     chacha20-ietf-poly1305) on the same cores.
# (b) The same road in tunnel mode "stream" through an nginx front
#     (proxy_buffering and proxy_request_buffering off), beside (a)'s
#     legacy road at the default padding.
# (c) 16 parallel 64 MiB downloads over multiplex "on" beside multiplex
#     "off" (legacy mask, packed downlink, padding 10/30): the aggregate
#     rate.
#
# Prints MiB/s, the ratio against the reference and the CPU time per GiB
# of client and server (utime + stime from /proc) for each road.
#
#   bench/sudoku-e2e/run.sh [bench build dir] [size in MiB]
set -eu
BUILD=$(realpath "${1:-build/bench}")
CORE_BIN=$BUILD/bin/zarvo-dezoravu
DRIVER=$BUILD/bin/executor_driver
MIB=${2:-1024}
. "$(dirname "$0")/../shadowsocks/common.sh"
mkdir -p "$TMP/data" "$TMP/home"
KEY=zarvo-bench-sudoku-key
head -c $((64 * 1048576)) /dev/zero >"$TMP/www/b64"

# Starts our Sudoku server with the extra listener keys $1; sets SRV (pid)
# and SPORT.
start_server() {
  SPORT=$(port)
  cat >"$TMP/server.yaml" <<EOF
mode: rule
log-level: error
listeners:
  - {name: sudoku-in, type: sudoku, listen: 127.0.0.1, port: $SPORT, key: $KEY$1}
rules:
  - MATCH,DIRECT
EOF
  taskset -c 2 "$DRIVER" "$TMP/server.yaml" "$TMP/home" >"$TMP/driver.out" 2>&1 &
  SRV=$!
  wait_port "$SPORT"
}
stop_pid() {
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

# Starts our core with node S (extra keys $2) at 127.0.0.1:$1; sets CORE
# and MIXED.
start_client() {
  MIXED=$(port)
  DNS=$(port)
  rm -f "$TMP/in"
  mkfifo "$TMP/in"
  taskset -c 3 "$CORE_BIN" --stdio --data-dir "$TMP/data" <"$TMP/in" >"$TMP/core.out" 2>"$TMP/core.err" &
  CORE=$!
  exec 3>"$TMP/in"
  PROFILE="log-level: error\\nproxies: [{name: S, type: sudoku, server: 127.0.0.1, port: $1, key: $KEY$2}]\\nrules: [\\\"MATCH,S\\\"]"
  printf '%s\n' "{\"id\":1,\"method\":\"settings.set\",\"payload\":{\"patch\":{\"dns\":{\"listen\":\"127.0.0.1:$DNS\"}}}}" >&3
  printf '%s\n' "{\"id\":2,\"method\":\"core.start\",\"payload\":{\"config\":\"$PROFILE\",\"port\":$MIXED}}" >&3
  wait_port "$MIXED"
}
stop_client() {
  printf '%s\n' '{"id":3,"method":"core.stop"}' >&3
  exec 3>&-
  wait "$CORE" 2>/dev/null || true
}

# One download through the mixed port of the running client; sets RATE,
# CCPU and SCPU (client and server CPU-s per GiB).
measure_one() {
  C0=$(ticks "$CORE") S0=$(ticks "$SRV")
  RATE=$(speed "$MIXED")
  CCPU=$(per_gib $(($(ticks "$CORE") - C0)))
  SCPU=$(per_gib $(($(ticks "$SRV") - S0)))
}

# 16 parallel 64 MiB downloads; sets RATE (aggregate MiB/s), CCPU and SCPU
# per GiB moved.
measure_parallel() {
  C0=$(ticks "$CORE") S0=$(ticks "$SRV")
  T0=$(date +%s.%N)
  i=0
  JOBS=""
  while [ $i -lt 16 ]; do
    taskset -c 4 curl -s -o /dev/null -x "socks5h://127.0.0.1:$MIXED" "http://127.0.0.1:$WEB/b64" &
    JOBS="$JOBS $!"
    i=$((i + 1))
  done
  for j in $JOBS; do wait "$j"; done
  T1=$(date +%s.%N)
  RATE=$(echo "$T0 $T1" | awk '{printf "%.1f", 1024 / ($2 - $1)}')
  CCPU=$(($(ticks "$CORE") - C0)) SCPU=$(($(ticks "$SRV") - S0))
  CCPU=$(echo "$CCPU" | awk -v hz="$HZ" '{printf "%.2f", $1 / hz}')
  SCPU=$(echo "$SCPU" | awk -v hz="$HZ" '{printf "%.2f", $1 / hz}')
}

# Our road with server keys $1 and node keys $2 (single download).
sudoku_road() {
  start_server "$1"
  start_client "$SPORT" "$2"
  measure_one
  stop_client
  stop_pid "$SRV"
}

ratio() { echo "$1 $2" | awk '{printf "%.2f", $1 / $2}'; }

# --- (a) legacy mask beside shadowsocks-libev ---
SS=$(port)
taskset -c 2 ss-server -s 127.0.0.1 -p "$SS" -m chacha20-ietf-poly1305 -k "$PW" >/dev/null 2>&1 &
SSS=$!
wait_port "$SS"
LOCAL=$(port)
taskset -c 3 ss-local -s 127.0.0.1 -p "$SS" -l "$LOCAL" -m chacha20-ietf-poly1305 -k "$PW" >/dev/null 2>&1 &
SSL=$!
wait_port "$LOCAL"
C0=$(ticks $SSL) S0=$(ticks $SSS)
SSRATE=$(speed "$LOCAL")
SSC=$(per_gib $(($(ticks $SSL) - C0)))
SSSV=$(per_gib $(($(ticks $SSS) - S0)))
stop_pid $SSL
stop_pid $SSS
echo "(a) ss-local -> ss-server chacha20-ietf-poly1305: $SSRATE MiB/s, client $SSC, server $SSSV CPU-s/GiB"

PACKED=", enable-pure-downlink: false, aead-method: chacha20-poly1305"
sudoku_road "$PACKED, padding-min: 0, padding-max: 0" "$PACKED, padding-min: 0, padding-max: 0"
echo "(a) sudoku legacy packed padding 0/0: $RATE MiB/s, client $CCPU, server $SCPU CPU-s/GiB," \
  "$(ratio "$RATE" "$SSRATE")x ss (goal >= 0.5)"
sudoku_road "$PACKED" "$PACKED"
LEGACY=$RATE
echo "(a) sudoku legacy packed padding 10/30: $RATE MiB/s, client $CCPU, server $SCPU CPU-s/GiB," \
  "$(ratio "$RATE" "$SSRATE")x ss (goal >= 0.3)"

# --- (b) tunnel mode "stream" through an nginx front ---
start_server "$PACKED, http-mask-mode: stream"
FRONT=$(port)
cat >"$TMP/front.conf" <<EOF
daemon off; master_process off; worker_processes 1; pid $TMP/front.pid;
error_log $TMP/front.err;
events {}
http {
  access_log off;
  client_body_temp_path $TMP; proxy_temp_path $TMP; fastcgi_temp_path $TMP; uwsgi_temp_path $TMP; scgi_temp_path $TMP;
  server {
    listen 127.0.0.1:$FRONT;
    location / {
      proxy_pass http://127.0.0.1:$SPORT;
      proxy_http_version 1.1; proxy_buffering off; proxy_request_buffering off;
      proxy_set_header Host \$host;
    }
  }
}
EOF
taskset -c 5 nginx -c "$TMP/front.conf" -p "$TMP" 2>/dev/null &
FRONTPID=$!
wait_port "$FRONT"
start_client "$FRONT" "$PACKED, http-mask-mode: stream"
F0=$(ticks $FRONTPID)
measure_one
FCPU=$(per_gib $(($(ticks $FRONTPID) - F0)))
stop_client
stop_pid "$SRV"
stop_pid $FRONTPID
echo "(b) sudoku stream tunnel through nginx: $RATE MiB/s, client $CCPU, server $SCPU, front $FCPU CPU-s/GiB," \
  "$(ratio "$RATE" "$LEGACY")x the legacy road (goal >= 0.5)"

# --- (c) 16 parallel downloads, multiplex on beside off ---
start_server "$PACKED"
start_client "$SPORT" "$PACKED"
measure_parallel
OFF=$RATE
echo "(c) multiplex off, 16 x 64 MiB: $RATE MiB/s aggregate, client $CCPU, server $SCPU CPU-s in all"
stop_client
start_client "$SPORT" "$PACKED, multiplex: 'on'"
measure_parallel
echo "(c) multiplex on, 16 x 64 MiB: $RATE MiB/s aggregate, client $CCPU, server $SCPU CPU-s in all," \
  "$(ratio "$RATE" "$OFF")x off (goal >= 0.8)"
stop_client
stop_pid "$SRV"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
