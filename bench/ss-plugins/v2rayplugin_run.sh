#!/bin/sh
# One run of the v2ray plugin client benchmark: a download (1 GiB by
# default) from nginx through ss-v2ray-plugin -server (WebSocket, mux on the
# client side) in front of ss-server, once with ss-local over
# ss-v2ray-plugin as the client and once with our core (an "ss" node with
# `plugin: v2ray-plugin`, mux on). Cores as in obfs_run.sh.
#
#   bench/ss-plugins/v2rayplugin_run.sh [core binary] [size in MiB]
set -eu
BIN=$(realpath "${1:-build/bench/bin/zarvo-dezoravu}")
MIB=${2:-1024}
METHOD=aes-128-gcm
. "$(dirname "$0")/obfs_common.sh"

SS=$(port)
taskset -c 2 ss-server -s 127.0.0.1 -p "$SS" -m "$METHOD" -k "$PW" >/dev/null 2>&1 &
PIDS="$PIDS $!"
wait_port "$SS"
WS=$(port)
taskset -c 2 ss-v2ray-plugin -server -localAddr 127.0.0.1 -localPort "$WS" -remoteAddr 127.0.0.1 \
  -remotePort "$SS" -path /ws -host h.example >/dev/null 2>&1 &
PIDS="$PIDS $!"
wait_port "$WS"

PL=$(port)
taskset -c 3 ss-v2ray-plugin -localAddr 127.0.0.1 -localPort "$PL" -remoteAddr 127.0.0.1 -remotePort "$WS" \
  -path /ws -host h.example >/dev/null 2>&1 &
PLP=$!
wait_port "$PL"
LOCAL=$(port)
taskset -c 3 ss-local -s 127.0.0.1 -p "$PL" -l "$LOCAL" -m "$METHOD" -k "$PW" >/dev/null 2>&1 &
SLP=$!
wait_port "$LOCAL"
T0=$(($(ticks $SLP) + $(ticks $PLP)))
THEIRS=$(speed "$LOCAL")
THEIR_CPU=$(per_gib $(($(ticks $SLP) + $(ticks $PLP) - T0)))
kill $SLP $PLP
wait $SLP $PLP 2>/dev/null || true

ours "{name: S, type: ss, server: 127.0.0.1, port: $WS, password: $PW, cipher: $METHOD, plugin: v2ray-plugin, plugin-opts: {mode: websocket, path: /ws, host: h.example}}"
echo "v2ray-plugin ss-local+ss-v2ray-plugin ${THEIRS} MiB/s ${THEIR_CPU} CPU-s/GiB ours ${OURS} MiB/s ${OUR_CPU} CPU-s/GiB" \
  "ratio $(echo "$OURS $THEIRS" | awk '{printf "%.2f", $1 / $2}')"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
