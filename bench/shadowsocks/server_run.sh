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
. "$(dirname "$0")/common.sh"
mkdir -p "$TMP/home"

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
