#!/bin/sh
# One run of the XHTTP and mekya throughput benchmarks, each pair in turn,
# twice:
#   - a download ($MIB MiB, 1 GiB by default) from nginx and an upload
#     ($UP MiB, 256 MiB by default, a PUT to nginx) through the core's VLESS
#     node over XHTTP (stream-one, stream-up, packet-up; TLS, h2) beside
#     the same VLESS over plain TLS, both to our VLESS listener;
#   - a download ($KCP MiB, 256 MiB by default) through the core's VMess
#     node over mekya (TLS, h2) beside VMess over mKCP directly, both to our
#     VMess listener (the same mKCP settings: the defaults).
# ROWS="x" or ROWS="m" runs only the XHTTP or the mekya rows.
# nginx runs on core 1, bench/executor's driver hosting our listeners
# (every flow DIRECT) on core 2, the core on core 3, curl on core 4.
# Prints MiB/s of each transfer, the core's CPU time per GiB, and the
# ratio to the pair's reference.
#
#   bench/xhttp/run.sh [bench build dir] [download MiB] [upload MiB] [mKCP MiB]
set -eu
BUILD=$(realpath "${1:-build/bench}")
BIN=$BUILD/bin/zarvo-dezoravu
MIB=${2:-1024}
UP=${3:-256}
KCP=${4:-256}
. "$(dirname "$0")/../stream-clients/common.sh"
mkdir -p "$TMP/up"
UUID=6f1d2c3b-4a59-4e87-9c6d-5b4a39281706
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=localhost \
  -addext subjectAltName=DNS:localhost -keyout "$TMP/home/key.pem" -out "$TMP/home/cert.pem" >/dev/null 2>&1
CERT="certificate: $TMP/home/cert.pem, private-key: $TMP/home/key.pem"
TLS="tls: true, servername: localhost, skip-cert-verify: true"
head -c $((UP << 20)) /dev/zero >"$TMP/upload"
head -c $((KCP << 20)) /dev/zero >"$TMP/www/kcp"

# A second nginx taking PUT uploads (written to $TMP/up, overwritten).
UPWEB=$(port)
cat >"$TMP/nginx-up.conf" <<EOF
daemon off; master_process off; worker_processes 1; pid $TMP/nginx-up.pid;
error_log $TMP/nginx-up.err;
events {}
http {
  access_log off;
  client_body_temp_path $TMP/up; proxy_temp_path $TMP; fastcgi_temp_path $TMP; uwsgi_temp_path $TMP; scgi_temp_path $TMP;
  server { listen 127.0.0.1:$UPWEB; root $TMP/up; client_max_body_size 0; dav_methods PUT; }
}
EOF
taskset -c 1 nginx -c "$TMP/nginx-up.conf" -p "$TMP" 2>/dev/null &
PIDS="$PIDS $!"
wait_port "$UPWEB"

# The core on core 3 with the node $1: DOWN and UP in MiB/s, CPU-s/GiB of
# the core over both (DOWN only when $2 names another file than big).
transfer() {
  core_start "$1"
  FILE=${2:-big}
  T0=$(ticks $CORE)
  DOWN=$(taskset -c 4 curl -s -o /dev/null -x "socks5h://127.0.0.1:$MIXED" -w '%{speed_download}' \
    "http://127.0.0.1:$WEB/$FILE" | awk '{printf "%.1f", $1 / 1048576}')
  MOVED=$MIB
  UPR=-
  if [ "$FILE" = big ]; then
    UPR=$(taskset -c 4 curl -s -o /dev/null -x "socks5h://127.0.0.1:$MIXED" -T "$TMP/upload" \
      -w '%{speed_upload}' "http://127.0.0.1:$UPWEB/f" | awk '{printf "%.1f", $1 / 1048576}')
    MOVED=$((MIB + UP))
  else
    MOVED=$KCP
  fi
  CPU=$(echo "$(($(ticks $CORE) - T0))" | awk -v hz="$HZ" -v mib="$MOVED" '{printf "%.2f", $1 / hz * 1024 / mib}')
  core_stop
}

# ROWS (default "x m") picks the rows: x XHTTP, m mekya.
want() { case " ${ROWS:-x m} " in *" $1 "*) return 0 ;; esac; return 1; }

# ---- VLESS over XHTTP beside VLESS over TLS ----
if want x; then
P=$(port)
VLESS="name: S, type: vless, server: 127.0.0.1, port: $P, uuid: $UUID, udp: true, $TLS"
IN="name: vl-in, type: vless, listen: 127.0.0.1, port: $P, users: [{username: u, uuid: $UUID}], $CERT"
for ROUND in 1 2; do
  serve "{$IN}" "$P"
  transfer "{$VLESS}"
  REF_DOWN=$DOWN REF_UP=$UPR
  echo "round $ROUND vless tls            down $DOWN up $UPR MiB/s ($CPU CPU-s/GiB)"
  unserve
  serve "{$IN, xhttp-config: {path: /x}}" "$P"
  for MODE in stream-one stream-up packet-up; do
    transfer "{$VLESS, network: xhttp, xhttp-opts: {path: /x, mode: $MODE}}"
    printf 'round %s vless xhttp %-10s down %s up %s MiB/s (%s CPU-s/GiB), ratio down %s up %s\n' "$ROUND" \
      "$MODE" "$DOWN" "$UPR" "$CPU" "$(ratio "$DOWN" "$REF_DOWN")" "$(ratio "$UPR" "$REF_UP")"
  done
  unserve
done
fi

# ---- VMess over mekya beside VMess over mKCP ----
if want m; then
# The server's sending settings have no usable zero values (a response of
# 0 ms, a queue of 0 packets); these are the end-to-end test's.
MEKYA_SERVER="max-write-duration-ms: 3000, packet-writing-buffer: 512, max-simultaneous-write-connection: 8"
MEKYA_CLIENT="max-write-delay: 5, polling-interval-initial: 100"
K=$(port)
VMESS="name: S, type: vmess, server: 127.0.0.1, port: $K, uuid: $UUID, alterId: 0, cipher: auto, udp: true"
VIN="name: vm-in, type: vmess, listen: 127.0.0.1, port: $K, users: [{username: u, uuid: $UUID, alterId: 0}]"
for ROUND in 1 2; do
  serve "{$VIN, mkcp-config: {enable: true}}" ""
  transfer "{$VMESS, network: kcp}" kcp
  REF_DOWN=$DOWN
  echo "round $ROUND vmess mkcp  down $DOWN MiB/s ($CPU CPU-s/GiB)"
  unserve
  serve "{$VIN, $CERT, mekya-config: {enable: true, $MEKYA_SERVER}}" "$K"
  transfer "{$VMESS, $TLS, network: mekya, mekya-opts: {$MEKYA_CLIENT}}" kcp
  echo "round $ROUND vmess mekya down $DOWN MiB/s ($CPU CPU-s/GiB), ratio $(ratio "$DOWN" "$REF_DOWN")"
  unserve
done
fi
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
