#!/bin/sh
# One run of the TLS mirror throughput benchmark: a download (1 GiB by
# default) from nginx through the core (a "vmess" node, aes-128-gcm,
# behind its mixed port) and our vmess listener (hosted by bench/executor's
# driver, every flow DIRECT), once over plain TLS (the listener's
# certificate) and once hidden in a TLS connection to a real site (the
# node's tlsmirror-opts, the listener's tlsmirror-config, a second nginx as
# the mirrored TLS 1.3 site). The two are run in turn, twice. nginx on core
# 1, the listener on core 2, the core on core 3, curl on core 4, the
# mirrored site on core 5. Prints MiB/s of each download, the ratio of each
# pair, and the CPU time per GiB of the core and the listener (utime +
# stime from /proc).
#
#   bench/camouflage/mirror_run.sh [bench build dir] [size in MiB]
set -eu
BUILD=$(realpath "${1:-build/bench}")
BIN=$BUILD/bin/zarvo-dezoravu
MIB=${2:-1024}
UUID=b831381d-6324-4d53-ad4f-8cda48b30811
KEY=AQgPFh0kKzI5QEdOVVxjanF4f4aNlJuiqbC3vsXM09o=
. "$(dirname "$0")/../ss-plugins/obfs_common.sh"
. "$(dirname "$0")/tls_site.sh"
mkdir -p "$TMP/home"
tls_site site "the mirrored site" http2

# Our listener ($2: its security keys, a YAML block) and the core with node
# $1: sets RATE, CPU_C, CPU_S.
pair() {
  VP=$(port)
  {
    printf 'mode: rule\nlog-level: error\nlisteners:\n'
    printf '  - name: vm-in\n    type: vmess\n    listen: 127.0.0.1\n    port: %s\n' "$VP"
    printf '    users: [{username: u, uuid: %s, alterId: 0}]\n' "$UUID"
    printf '%s\n' "$2"
    printf 'rules:\n  - MATCH,DIRECT\n'
  } >"$TMP/config.yaml"
  taskset -c 2 "$BUILD/bin/executor_driver" "$TMP/config.yaml" "$TMP/home" >"$TMP/driver.out" 2>&1 &
  S=$!
  PIDS="$PIDS $S"
  wait_port "$VP"
  T0S=$(ticks $S)
  ours "{name: S, type: vmess, server: 127.0.0.1, port: $VP, uuid: $UUID, alterId: 0, cipher: aes-128-gcm, tls: true, servername: cover.test, skip-cert-verify: true$1}"
  CPU_S=$(per_gib $(($(ticks $S) - T0S)))
  RATE=$OURS CPU_C=$OUR_CPU
  kill $S
  wait $S 2>/dev/null || true
}

CERT=$(
  printf '    certificate: |\n'
  sed 's/^/      /' "$TMP/site/cert.pem"
  printf '    private-key: |\n'
  sed 's/^/      /' "$TMP/site/key.pem"
)
MIRROR="    tlsmirror-config: {primary-key: '$KEY', dest: '127.0.0.1:$SITE'}"
for ROUND in 1 2; do
  pair "" "$CERT"
  PLAIN=$RATE
  echo "round $ROUND vmess+tls    ${RATE} MiB/s core ${CPU_C} listener ${CPU_S} CPU-s/GiB"
  pair ", tlsmirror-opts: {primary-key: '$KEY'}" "$MIRROR"
  echo "round $ROUND vmess+mirror ${RATE} MiB/s core ${CPU_C} listener ${CPU_S} CPU-s/GiB" \
    "ratio $(echo "$RATE $PLAIN" | awk '{printf "%.2f", $1 / $2}')"
done
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
