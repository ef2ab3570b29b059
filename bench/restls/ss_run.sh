#!/bin/sh
# One run of the Restls throughput benchmark: a download (1 GiB by default)
# from nginx through the core (an "ss" node, aes-128-gcm, behind its mixed
# port) and our shadowsocks listener (hosted by bench/executor's driver,
# every flow DIRECT), once as plain Shadowsocks inside a TLS 1.3 tunnel
# (stunnel4 client -> stunnel4 server, TLS_AES_128_GCM_SHA256) and once
# with Restls on both ends (the node's restls plugin, the listener's
# res-tls mode with a length script, a second nginx as the real TLS 1.3
# site). The two are run in turn, twice. nginx on core 1, the listener (and
# the stunnel server) on core 2, the core on core 3 (the stunnel client on
# core 6), curl on core 4, the real site on core 5. Prints MiB/s of each
# download, the ratio of each pair, and the CPU time per GiB of the core and
# the listener (utime + stime from /proc).
#
#   bench/restls/ss_run.sh [bench build dir] [size in MiB]
set -eu
BUILD=$(realpath "${1:-build/bench}")
BIN=$BUILD/bin/zarvo-dezoravu
MIB=${2:-1024}
METHOD=aes-128-gcm
SCRIPT="200?100,200?100,1200?200<1,1100~300,1000~100<1,2500~500,1300~50,1300~50,100~1200"
. "$(dirname "$0")/../ss-plugins/obfs_common.sh"
. "$(dirname "$0")/../camouflage/tls_site.sh"
mkdir -p "$TMP/home"
tls_site site "the real site"
# The engine's pool does not know the site's certificate: the node pins it.
PIN=$(openssl x509 -in "$TMP/site/cert.pem" -outform DER | sha256sum | cut -d' ' -f1)

# Our listener ($2: extra keys) and the core with node $1 at port $3 (the
# listener's port when empty): sets RATE, CPU_C, CPU_S, and SP to the
# listener's port before the core starts.
pair() {
  SP=$(port)
  cat >"$TMP/config.yaml" <<CONF
mode: rule
log-level: error
listeners:
  - {name: ss-in, type: shadowsocks, listen: 127.0.0.1, port: $SP, cipher: $METHOD, password: $PW, udp: false$2}
rules:
  - MATCH,DIRECT
CONF
  taskset -c 2 "$BUILD/bin/executor_driver" "$TMP/config.yaml" "$TMP/home" >"$TMP/driver.out" 2>&1 &
  S=$!
  PIDS="$PIDS $S"
  wait_port "$SP"
  T0S=$(ticks $S)
  ${BEFORE:-true}
  ours "{name: S, type: ss, server: 127.0.0.1, port: ${3:-$SP}, password: $PW, cipher: $METHOD$1}"
  CPU_S=$(per_gib $(($(ticks $S) - T0S)))
  RATE=$OURS CPU_C=$OUR_CPU
  kill $S
  wait $S 2>/dev/null || true
}

# The stunnel4 pair in front of the listener (port $SP): the client takes
# plain Shadowsocks on $CP. Sets TS, TC (their pids).
CP=$(port)
TP=$(port)
tunnel() {
  cat >"$TMP/st-server.conf" <<CONF
foreground = yes
pid =
[s]
accept = 127.0.0.1:$TP
connect = 127.0.0.1:$SP
cert = $TMP/site/cert.pem
key = $TMP/site/key.pem
sslVersionMin = TLSv1.3
ciphersuites = TLS_AES_128_GCM_SHA256
CONF
  cat >"$TMP/st-client.conf" <<CONF
foreground = yes
pid =
[c]
client = yes
accept = 127.0.0.1:$CP
connect = 127.0.0.1:$TP
sslVersionMin = TLSv1.3
ciphersuites = TLS_AES_128_GCM_SHA256
CONF
  taskset -c 2 stunnel4 "$TMP/st-server.conf" >"$TMP/st-server.log" 2>&1 &
  TS=$!
  taskset -c 6 stunnel4 "$TMP/st-client.conf" >"$TMP/st-client.log" 2>&1 &
  TC=$!
  PIDS="$PIDS $TS $TC"
  wait_port "$TP"
  wait_port "$CP"
  T0T=$(($(ticks $TS) + $(ticks $TC)))
}

PLUGIN=", client-fingerprint: chrome, plugin: restls, plugin-opts: {host: cover.test, password: restls-pw, version-hint: tls13, restls-script: '$SCRIPT', fingerprint: $PIN}"
MODE=", res-tls: {enable: true, dest: 127.0.0.1:$SITE, password: restls-pw, restls-script: '$SCRIPT'}"
for ROUND in 1 2; do
  BEFORE=tunnel
  pair "" "" "$CP"
  BEFORE=
  CPU_T=$(per_gib $(($(ticks $TS) + $(ticks $TC) - T0T)))
  kill $TS $TC
  wait $TS $TC 2>/dev/null || true
  PLAIN=$RATE
  echo "round $ROUND ss+stunnel ${RATE} MiB/s core ${CPU_C} listener ${CPU_S} stunnel pair ${CPU_T} CPU-s/GiB"
  pair "$PLUGIN" "$MODE"
  echo "round $ROUND ss+restls  ${RATE} MiB/s core ${CPU_C} listener ${CPU_S} CPU-s/GiB" \
    "ratio $(echo "$RATE $PLAIN" | awk '{printf "%.2f", $1 / $2}')"
done
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
