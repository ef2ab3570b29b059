#!/bin/sh
# One run of the VMess throughput benchmarks: a download (1 GiB by default)
# from nginx over VMess (tcp, aes-128-gcm), nginx on core 1, the server on
# core 2, the client on core 3, curl on core 4. Prints MiB/s per pair, the
# ratio, and the CPU time per GiB of the process under test (utime + stime
# from /proc).
#   (a) clients: our core ("vmess" node behind its mixed port) beside v2ray's
#       own client, both against one v2ray vmess inbound;
#   (b) servers: v2ray's client against our `vmess` inbound (a `listeners:`
#       entry, every flow DIRECT, hosted by bench/executor's driver: the
#       core process owns its listeners and takes none from a profile)
#       beside the same client against a v2ray vmess inbound.
#
#   bench/vmess_trojan/vmess_run.sh [core binary] [executor_driver binary] [size in MiB]
set -eu
BIN=$(realpath "${1:-build/bench/bin/zarvo-dezoravu}")
DRIVER=$(realpath "${2:-build/bench/bin/executor_driver}")
MIB=${3:-1024}
. "$(dirname "$0")/../shadowsocks/common.sh"
mkdir -p "$TMP/data"
ID=b831381d-6324-4d53-ad4f-8cda48b30811

v2ray_server() {  # $1: port; a vmess inbound to freedom
  cat <<EOF2
{"log": {"loglevel": "warning"}, "inbounds": [{"listen": "127.0.0.1", "port": $1, "protocol": "vmess",
 "settings": {"clients": [{"id": "$ID", "alterId": 0}]}}], "outbounds": [{"protocol": "freedom"}]}
EOF2
}
v2ray_client() {  # $1: socks port, $2: server port
  cat <<EOF2
{"log": {"loglevel": "warning"}, "inbounds": [{"listen": "127.0.0.1", "port": $1, "protocol": "socks"}],
 "outbounds": [{"protocol": "vmess", "settings": {"vnext": [{"address": "127.0.0.1", "port": $2,
 "users": [{"id": "$ID", "alterId": 0, "security": "aes-128-gcm"}]}]}}]}
EOF2
}
# Starts a process pinned to core $1 (the rest is the command); sets LAST.
start() {
  c=$1
  shift
  taskset -c "$c" "$@" >/dev/null 2>&1 &
  LAST=$!
  PIDS="$PIDS $LAST"
}
# Our core on core $1 over a fifo, started with profile $2; sets CORE, MIXED.
start_core() {
  MIXED=$(port)
  DNS=$(port)
  rm -f "$TMP/in"
  mkfifo "$TMP/in"
  taskset -c "$1" "$BIN" --stdio --data-dir "$TMP/data" <"$TMP/in" >"$TMP/core.out" 2>"$TMP/core.err" &
  CORE=$!
  PIDS="$PIDS $CORE"
  exec 3>"$TMP/in"
  printf '%s\n' "{\"id\":1,\"method\":\"settings.set\",\"payload\":{\"patch\":{\"dns\":{\"listen\":\"127.0.0.1:$DNS\"}}}}" >&3
  printf '%s\n' "{\"id\":2,\"method\":\"core.start\",\"payload\":{\"config\":\"$2\",\"port\":$MIXED}}" >&3
  wait_port "$MIXED"
}
stop_core() {
  printf '%s\n' '{"id":3,"method":"core.stop"}' >&3
  exec 3>&-
  wait $CORE 2>/dev/null || true
}
ratio() { echo "$1 $2" | awk '{printf "%.2f", $1 / $2}'; }

# (a) both clients against one v2ray inbound.
VS=$(port)
v2ray_server "$VS" >"$TMP/server.json"
start 2 v2ray -config "$TMP/server.json"
V2S=$LAST
wait_port "$VS"
SOCKS=$(port)
v2ray_client "$SOCKS" "$VS" >"$TMP/client.json"
start 3 v2ray -config "$TMP/client.json"
CLIENT=$LAST
wait_port "$SOCKS"
T0=$(ticks $CLIENT)
THEIRS=$(speed "$SOCKS")
THEIR_CPU=$(per_gib $(($(ticks $CLIENT) - T0)))
kill $CLIENT
wait $CLIENT 2>/dev/null || true
start_core 3 "proxies: [{name: S, type: vmess, server: 127.0.0.1, port: $VS, uuid: $ID, alterId: 0, cipher: aes-128-gcm}]\\nrules: [\\\"MATCH,S\\\"]"
T0=$(ticks $CORE)
OURS=$(speed "$MIXED")
OUR_CPU=$(per_gib $(($(ticks $CORE) - T0)))
stop_core
echo "(a) v2ray client ${THEIRS} MiB/s ${THEIR_CPU} CPU-s/GiB ours ${OURS} MiB/s ${OUR_CPU} CPU-s/GiB" \
  "ratio $(ratio "$OURS" "$THEIRS")"

# (b) v2ray's client against v2ray's inbound (still running), then against
# ours; the CPU time is the server's.
SOCKS=$(port)
v2ray_client "$SOCKS" "$VS" >"$TMP/client.json"
start 3 v2ray -config "$TMP/client.json"
CLIENT=$LAST
wait_port "$SOCKS"
T0=$(ticks "$V2S")
THEIRS=$(speed "$SOCKS")
THEIR_CPU=$(per_gib $(($(ticks "$V2S") - T0)))
kill $CLIENT "$V2S"
OS=$(port)
cat >"$TMP/config.yaml" <<EOF2
mode: rule
log-level: error
listeners:
  - {name: vm-in, type: vmess, listen: 127.0.0.1, port: $OS, users: [{uuid: $ID, alterId: 0}]}
rules:
  - MATCH,DIRECT
EOF2
mkdir -p "$TMP/home"
taskset -c 2 "$DRIVER" "$TMP/config.yaml" "$TMP/home" >"$TMP/driver.out" 2>&1 &
DRV=$!
PIDS="$PIDS $DRV"
wait_port "$OS"
SOCKS=$(port)
v2ray_client "$SOCKS" "$OS" >"$TMP/client.json"
start 3 v2ray -config "$TMP/client.json"
wait_port "$SOCKS"
T0=$(ticks $DRV)
OURS=$(speed "$SOCKS")
OUR_CPU=$(per_gib $(($(ticks $DRV) - T0)))
echo "(b) v2ray inbound ${THEIRS} MiB/s ${THEIR_CPU} CPU-s/GiB ours ${OURS} MiB/s ${OUR_CPU} CPU-s/GiB" \
  "ratio $(ratio "$OURS" "$THEIRS")"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
