#!/bin/sh
# One run of the Trojan client benchmark: a download (1 GiB by default) from
# nginx through Debian's trojan server over TLS, once with trojan in client
# mode and once with our core (a "trojan" node behind its mixed port).
# nginx runs on core 1, the trojan server on core 2, the client under test
# on core 3, curl on core 4. Prints MiB/s per client, the ratio, and each
# client's CPU time per GiB (utime + stime from /proc).
#
#   bench/vmess_trojan/trojan_run.sh [core binary] [size in MiB]
set -eu
BIN=$(realpath "${1:-build/bench/bin/zarvo-dezoravu}")
MIB=${2:-1024}
. "$(dirname "$0")/../shadowsocks/common.sh"
mkdir -p "$TMP/data"

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=localhost \
  -keyout "$TMP/key.pem" -out "$TMP/cert.pem" >/dev/null 2>&1
TJ=$(port)
cat >"$TMP/server.json" <<EOF2
{"run_type":"server","local_addr":"127.0.0.1","local_port":$TJ,"remote_addr":"127.0.0.1","remote_port":$WEB,
 "password":["$PW"],"log_level":3,"ssl":{"cert":"$TMP/cert.pem","key":"$TMP/key.pem","alpn":["http/1.1"]}}
EOF2
taskset -c 2 trojan -c "$TMP/server.json" >/dev/null 2>&1 &
SERVER=$!
PIDS="$PIDS $SERVER"
wait_port "$TJ"

LOCAL=$(port)
cat >"$TMP/client.json" <<EOF2
{"run_type":"client","local_addr":"127.0.0.1","local_port":$LOCAL,"remote_addr":"127.0.0.1","remote_port":$TJ,
 "password":["$PW"],"log_level":3,"ssl":{"verify":false,"sni":"localhost"}}
EOF2
taskset -c 3 trojan -c "$TMP/client.json" >/dev/null 2>&1 &
CLIENT=$!
wait_port "$LOCAL"
T0=$(ticks $CLIENT)
THEIRS=$(speed "$LOCAL")
THEIR_CPU=$(per_gib $(($(ticks $CLIENT) - T0)))
kill $CLIENT
wait $CLIENT 2>/dev/null || true

MIXED=$(port)
DNS=$(port)
mkfifo "$TMP/in"
taskset -c 3 "$BIN" --stdio --data-dir "$TMP/data" <"$TMP/in" >"$TMP/core.out" 2>"$TMP/core.err" &
CORE=$!
exec 3>"$TMP/in"
PROFILE="proxies: [{name: S, type: trojan, server: 127.0.0.1, port: $TJ, password: $PW, sni: localhost, skip-cert-verify: true}]\\nrules: [\\\"MATCH,S\\\"]"
printf '%s\n' "{\"id\":1,\"method\":\"settings.set\",\"payload\":{\"patch\":{\"dns\":{\"listen\":\"127.0.0.1:$DNS\"}}}}" >&3
printf '%s\n' "{\"id\":2,\"method\":\"core.start\",\"payload\":{\"config\":\"$PROFILE\",\"port\":$MIXED}}" >&3
wait_port "$MIXED"
T0=$(ticks $CORE)
OURS=$(speed "$MIXED")
OUR_CPU=$(per_gib $(($(ticks $CORE) - T0)))
printf '%s\n' '{"id":3,"method":"core.stop"}' >&3
exec 3>&-
wait $CORE 2>/dev/null || true
echo "trojan client ${THEIRS} MiB/s ${THEIR_CPU} CPU-s/GiB ours ${OURS} MiB/s ${OUR_CPU} CPU-s/GiB" \
  "ratio $(echo "$OURS $THEIRS" | awk '{printf "%.2f", $1 / $2}')"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
