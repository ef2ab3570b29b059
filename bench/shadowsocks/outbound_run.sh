#!/bin/sh
# One run of the Shadowsocks client benchmark: a 1 GiB download from nginx
# through ss-server, once with shadowsocks-libev's ss-local as the client and
# once with our core (an "ss" node behind its mixed port), for each method.
# nginx runs on core 1, ss-server on core 2, the client under test on core 3,
# curl on core 4. Prints MiB/s per client and method, the ratio, and each
# client's CPU time per GiB (utime + stime from /proc).
#
#   bench/shadowsocks/outbound_run.sh [core binary] [size in MiB]
set -eu
BIN=$(realpath "${1:-build/bench/bin/zarvo-dezoravu}")
MIB=${2:-1024}
. "$(dirname "$0")/common.sh"
mkdir -p "$TMP/data"

for METHOD in aes-128-gcm chacha20-ietf-poly1305; do
  SS=$(port)
  taskset -c 2 ss-server -s 127.0.0.1 -p "$SS" -m "$METHOD" -k "$PW" >/dev/null 2>&1 &
  SERVER=$!
  wait_port "$SS"

  LOCAL=$(port)
  taskset -c 3 ss-local -s 127.0.0.1 -p "$SS" -l "$LOCAL" -m "$METHOD" -k "$PW" >/dev/null 2>&1 &
  CLIENT=$!
  wait_port "$LOCAL"
  T0=$(ticks $CLIENT)
  THEIRS=$(speed "$LOCAL")
  THEIR_CPU=$(per_gib $(($(ticks $CLIENT) - T0)))
  kill $CLIENT
  wait $CLIENT 2>/dev/null || true

  MIXED=$(port)
  DNS=$(port)
  rm -f "$TMP/in"
  mkfifo "$TMP/in"
  taskset -c 3 "$BIN" --stdio --data-dir "$TMP/data" <"$TMP/in" >"$TMP/core.out" 2>"$TMP/core.err" &
  CORE=$!
  exec 3>"$TMP/in"
  PROFILE="proxies: [{name: S, type: ss, server: 127.0.0.1, port: $SS, password: $PW, cipher: $METHOD}]\\nrules: [\\\"MATCH,S\\\"]"
  printf '%s\n' "{\"id\":1,\"method\":\"settings.set\",\"payload\":{\"patch\":{\"dns\":{\"listen\":\"127.0.0.1:$DNS\"}}}}" >&3
  printf '%s\n' "{\"id\":2,\"method\":\"core.start\",\"payload\":{\"config\":\"$PROFILE\",\"port\":$MIXED}}" >&3
  wait_port "$MIXED"
  T0=$(ticks $CORE)
  OURS=$(speed "$MIXED")
  OUR_CPU=$(per_gib $(($(ticks $CORE) - T0)))
  printf '%s\n' '{"id":3,"method":"core.stop"}' >&3
  exec 3>&-
  wait $CORE 2>/dev/null || true
  kill $SERVER
  wait $SERVER 2>/dev/null || true
  echo "$METHOD ss-local ${THEIRS} MiB/s ${THEIR_CPU} CPU-s/GiB ours ${OURS} MiB/s ${OUR_CPU} CPU-s/GiB" \
    "ratio $(echo "$OURS $THEIRS" | awk '{printf "%.2f", $1 / $2}')"
done
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
