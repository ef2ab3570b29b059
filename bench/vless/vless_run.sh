#!/bin/sh
# One run of the VLESS throughput benchmarks: downloads (1 GiB by default)
# from nginx, nginx on core 1, the server on core 2, the client on core 3,
# curl on core 4. Prints MiB/s, ratios and CPU time per GiB (utime + stime
# from /proc).
#   (a) clients over tcp + TLS: our core ("vless" node behind its mixed
#       port) beside v2ray's own client, both against one v2ray vless
#       inbound (`decryption: none`); CPU time is the client's.
#   (b) HTTPS (TLS 1.3, TLS_AES_128_GCM_SHA256) through our "vless" node
#       with `flow: xtls-rprx-vision` to our `vless` inbound (TLS), beside
#       the same without `flow`; the inbounds are `listeners:` entries
#       hosted by bench/executor's driver; CPU time is client + server.
#
#   bench/vless/vless_run.sh [core binary] [executor_driver binary] [size in MiB]
set -eu
BIN=$(realpath "${1:-build/bench/bin/zarvo-dezoravu}")
DRIVER=$(realpath "${2:-build/bench/bin/executor_driver}")
MIB=${3:-1024}
. "$(dirname "$0")/../shadowsocks/common.sh"
. "$(dirname "$0")/../vmess_trojan/core.sh"
mkdir -p "$TMP/data"
ID=b831381d-6324-4d53-ad4f-8cda48b30811
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=localhost \
  -addext subjectAltName=DNS:localhost -keyout "$TMP/key.pem" -out "$TMP/cert.pem" >/dev/null 2>&1

# (a) both clients against one v2ray vless inbound over TLS.
VS=$(port)
cat >"$TMP/server.json" <<EOF2
{"log": {"loglevel": "warning"}, "inbounds": [{"listen": "127.0.0.1", "port": $VS, "protocol": "vless",
 "settings": {"clients": [{"id": "$ID"}], "decryption": "none"},
 "streamSettings": {"network": "tcp", "security": "tls", "tlsSettings": {"certificates":
 [{"certificateFile": "$TMP/cert.pem", "keyFile": "$TMP/key.pem"}]}}}], "outbounds": [{"protocol": "freedom"}]}
EOF2
start 2 v2ray -config "$TMP/server.json"
V2S=$LAST
wait_port "$VS"
SOCKS=$(port)
cat >"$TMP/client.json" <<EOF2
{"log": {"loglevel": "warning"}, "inbounds": [{"listen": "127.0.0.1", "port": $SOCKS, "protocol": "socks"}],
 "outbounds": [{"protocol": "vless", "settings": {"vnext": [{"address": "127.0.0.1", "port": $VS,
 "users": [{"id": "$ID", "encryption": "none"}]}]}, "streamSettings": {"network": "tcp", "security": "tls",
 "tlsSettings": {"serverName": "localhost", "allowInsecure": true}}}]}
EOF2
start 3 v2ray -config "$TMP/client.json"
CLIENT=$LAST
wait_port "$SOCKS"
measure $CLIENT "$SOCKS"
THEIRS=$SPEED
THEIR_CPU=$CPU
kill $CLIENT
wait $CLIENT 2>/dev/null || true
start_core 3 "proxies: [{name: S, type: vless, server: 127.0.0.1, port: $VS, uuid: $ID, tls: true, servername: localhost, skip-cert-verify: true}]\\nrules: [\\\"MATCH,S\\\"]"
measure $CORE "$MIXED"
OURS=$SPEED
OUR_CPU=$CPU
stop_core
kill "$V2S"
echo "(a) v2ray client ${THEIRS} MiB/s ${THEIR_CPU} CPU-s/GiB ours ${OURS} MiB/s ${OUR_CPU} CPU-s/GiB" \
  "ratio $(ratio "$OURS" "$THEIRS")"

# (b) an HTTPS nginx beside the plain one, and our two inbounds.
WEBS=$(port)
cat >"$TMP/nginx-tls.conf" <<EOF2
daemon off; master_process off; worker_processes 1; pid $TMP/nginx-tls.pid;
error_log $TMP/nginx-tls.err;
events {}
http {
  access_log off; sendfile on;
  client_body_temp_path $TMP; proxy_temp_path $TMP; fastcgi_temp_path $TMP; uwsgi_temp_path $TMP; scgi_temp_path $TMP;
  server { listen 127.0.0.1:$WEBS ssl; ssl_protocols TLSv1.3; ssl_certificate $TMP/cert.pem;
           ssl_certificate_key $TMP/key.pem; root $TMP/www; }
}
EOF2
start 1 nginx -c "$TMP/nginx-tls.conf" -p "$TMP"
wait_port "$WEBS"
VISION=$(port)
PLAIN=$(port)
# Certificate files of a listener must lie under the engine's home.
mkdir -p "$TMP/home"
cp "$TMP/cert.pem" "$TMP/key.pem" "$TMP/home/"
cat >"$TMP/config.yaml" <<EOF2
mode: rule
log-level: error
listeners:
  - {name: in-vision, type: vless, listen: 127.0.0.1, port: $VISION, users: [{uuid: $ID, flow: xtls-rprx-vision}],
     certificate: $TMP/home/cert.pem, private-key: $TMP/home/key.pem}
  - {name: in-tls, type: vless, listen: 127.0.0.1, port: $PLAIN, users: [{uuid: $ID}],
     certificate: $TMP/home/cert.pem, private-key: $TMP/home/key.pem}
rules:
  - MATCH,DIRECT
EOF2
start_driver 2 "$VISION"
wait_port "$PLAIN"
https_speed() {  # MiB/s of one HTTPS download through the SOCKS port $1
  taskset -c 4 curl -s -k --tls13-ciphers TLS_AES_128_GCM_SHA256 -o /dev/null -x "socks5h://127.0.0.1:$1" \
    -w '%{speed_download}' "https://127.0.0.1:$WEBS/big" | awk '{printf "%.1f", $1 / 1048576}'
}
run_b() {  # $1: port, $2: extra node keys; sets SPEED, CPU (client + server)
  start_core 3 "proxies: [{name: S, type: vless, server: 127.0.0.1, port: $1, uuid: $ID, tls: true, servername: localhost, skip-cert-verify: true$2}]\\nrules: [\\\"MATCH,S\\\"]"
  T0=$(($(ticks $CORE) + $(ticks $DRV)))
  SPEED=$(https_speed "$MIXED")
  CPU=$(per_gib $(($(ticks $CORE) + $(ticks $DRV) - T0)))
  stop_core
}
run_b "$PLAIN" ""
PLAIN_SPEED=$SPEED
PLAIN_CPU=$CPU
run_b "$VISION" ", flow: xtls-rprx-vision"
echo "(b) without flow ${PLAIN_SPEED} MiB/s ${PLAIN_CPU} CPU-s/GiB vision ${SPEED} MiB/s ${CPU} CPU-s/GiB" \
  "throughput ratio $(ratio "$SPEED" "$PLAIN_SPEED") CPU ratio $(ratio "$CPU" "$PLAIN_CPU")"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
