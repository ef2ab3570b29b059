#!/bin/sh
# One run of the WebSocket client throughput comparison: a download (1 GiB
# by default) from nginx through v2ray's dokodemo-door inbound with ws
# streamSettings, once with v2ray's own freedom+ws client in front of it and
# once with our WebSocket client (ws_forward). nginx runs on core 1, the ws
# inbound on core 2, the client under test on core 3, curl on core 4. Prints
# MiB/s per client, the ratio, and each client's CPU time per GiB.
#
#   bench/v2transport/ws_run.sh [ws_forward binary] [size in MiB]
set -eu
FWD=$(realpath "${1:-build/bench/bin/ws_forward}")
MIB=${2:-1024}
. "$(dirname "$0")/../shadowsocks/common.sh"

fetch() {  # MiB/s of one download through the plain port $1
  taskset -c 4 curl -s -o /dev/null -w '%{speed_download}' "http://127.0.0.1:$1/big" |
    awk '{printf "%.1f", $1 / 1048576}'
}

V2=$(port)
cat >"$TMP/server.json" <<EOF2
{"log": {"loglevel": "warning"},
 "inbounds": [{"listen": "127.0.0.1", "port": $V2, "protocol": "dokodemo-door",
   "settings": {"address": "127.0.0.1", "port": $WEB, "network": "tcp"},
   "streamSettings": {"network": "ws", "wsSettings": {"path": "/ws"}}}],
 "outbounds": [{"protocol": "freedom"}]}
EOF2
taskset -c 2 v2ray -config "$TMP/server.json" >/dev/null 2>&1 &
SERVER=$!
PIDS="$PIDS $SERVER"
wait_port "$V2"

LOCAL=$(port)
cat >"$TMP/client.json" <<EOF2
{"log": {"loglevel": "warning"},
 "inbounds": [{"listen": "127.0.0.1", "port": $LOCAL, "protocol": "dokodemo-door",
   "settings": {"address": "127.0.0.1", "port": 9, "network": "tcp"}}],
 "outbounds": [{"protocol": "freedom", "settings": {"redirect": "127.0.0.1:$V2"},
   "streamSettings": {"network": "ws", "wsSettings": {"path": "/ws"}}}]}
EOF2
taskset -c 3 v2ray -config "$TMP/client.json" >/dev/null 2>&1 &
CLIENT=$!
wait_port "$LOCAL"
T0=$(ticks $CLIENT)
THEIRS=$(fetch "$LOCAL")
THEIR_CPU=$(per_gib $(($(ticks $CLIENT) - T0)))
kill $CLIENT
wait $CLIENT 2>/dev/null || true

LOCAL=$(port)
taskset -c 3 "$FWD" "$LOCAL" "$V2" /ws >/dev/null 2>"$TMP/fwd.err" &
OURS_PID=$!
PIDS="$PIDS $OURS_PID"
wait_port "$LOCAL"
T0=$(ticks $OURS_PID)
OURS=$(fetch "$LOCAL")
OUR_CPU=$(per_gib $(($(ticks $OURS_PID) - T0)))

echo "ws v2ray ${THEIRS} MiB/s ${THEIR_CPU} CPU-s/GiB ours ${OURS} MiB/s ${OUR_CPU} CPU-s/GiB" \
  "ratio $(echo "$OURS $THEIRS" | awk '{printf "%.2f", $1 / $2}')"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
