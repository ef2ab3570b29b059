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
. "$(dirname "$0")/core.sh"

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
measure $CLIENT "$SOCKS"
THEIRS=$SPEED
THEIR_CPU=$CPU
kill $CLIENT
wait $CLIENT 2>/dev/null || true
start_core 3 "proxies: [{name: S, type: vmess, server: 127.0.0.1, port: $VS, uuid: $ID, alterId: 0, cipher: aes-128-gcm}]\\nrules: [\\\"MATCH,S\\\"]"
measure $CORE "$MIXED"
OURS=$SPEED
OUR_CPU=$CPU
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
measure "$V2S" "$SOCKS"
THEIRS=$SPEED
THEIR_CPU=$CPU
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
start_driver 2 "$OS"
SOCKS=$(port)
v2ray_client "$SOCKS" "$OS" >"$TMP/client.json"
start 3 v2ray -config "$TMP/client.json"
wait_port "$SOCKS"
measure $DRV "$SOCKS"
OURS=$SPEED
OUR_CPU=$CPU
echo "(b) v2ray inbound ${THEIRS} MiB/s ${THEIR_CPU} CPU-s/GiB ours ${OURS} MiB/s ${OUR_CPU} CPU-s/GiB" \
  "ratio $(ratio "$OURS" "$THEIRS")"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
