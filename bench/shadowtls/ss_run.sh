#!/bin/sh
# One run of the ShadowTLS throughput benchmark: a download (1 GiB by
# default) from nginx through the core (an "ss" node, aes-128-gcm, behind
# its mixed port) and our shadowsocks listener (hosted by bench/executor's
# driver, every flow DIRECT), once plain and once with ShadowTLS version 3
# on both ends (the node's shadow-tls plugin, the listener's shadow-tls
# mode, a second nginx as the TLS 1.3 cover site). The two are run in turn,
# twice. nginx on core 1, the listener on core 2, the core on core 3, curl
# on core 4, the cover site on core 5. Prints MiB/s of each download, the
# ratio of each pair, and the CPU time per GiB of the core and the listener
# (utime + stime from /proc).
#
#   bench/shadowtls/ss_run.sh [bench build dir] [size in MiB]
set -eu
BUILD=$(realpath "${1:-build/bench}")
BIN=$BUILD/bin/zarvo-dezoravu
MIB=${2:-1024}
METHOD=aes-128-gcm
. "$(dirname "$0")/../ss-plugins/obfs_common.sh"
. "$(dirname "$0")/../camouflage/tls_site.sh"
mkdir -p "$TMP/home"
tls_site cover "the cover site"
COVER=$SITE

# Our listener ($2: extra keys) and the core with node $1: sets RATE,
# CPU_C, CPU_S.
pair() {
  SP=$(port)
  cat >"$TMP/config.yaml" <<EOF
mode: rule
log-level: error
listeners:
  - {name: ss-in, type: shadowsocks, listen: 127.0.0.1, port: $SP, cipher: $METHOD, password: $PW, udp: false$2}
rules:
  - MATCH,DIRECT
EOF
  taskset -c 2 "$BUILD/bin/executor_driver" "$TMP/config.yaml" "$TMP/home" >"$TMP/driver.out" 2>&1 &
  S=$!
  PIDS="$PIDS $S"
  wait_port "$SP"
  T0S=$(ticks $S)
  ours "{name: S, type: ss, server: 127.0.0.1, port: $SP, password: $PW, cipher: $METHOD$1}"
  CPU_S=$(per_gib $(($(ticks $S) - T0S)))
  RATE=$OURS CPU_C=$OUR_CPU
  kill $S
  wait $S 2>/dev/null || true
}

PLUGIN=", plugin: shadow-tls, plugin-opts: {host: cover.test, password: st-pw, version: 3, skip-cert-verify: true}"
MODE=", shadow-tls: {enable: true, version: 3, users: [{name: u, password: st-pw}], handshake: {dest: 127.0.0.1:$COVER}}"
for ROUND in 1 2; do
  pair "" ""
  PLAIN=$RATE
  echo "round $ROUND plain     ${RATE} MiB/s core ${CPU_C} listener ${CPU_S} CPU-s/GiB"
  pair "$PLUGIN" "$MODE"
  echo "round $ROUND shadowtls ${RATE} MiB/s core ${CPU_C} listener ${CPU_S} CPU-s/GiB" \
    "ratio $(echo "$RATE $PLAIN" | awk '{printf "%.2f", $1 / $2}')"
done
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
