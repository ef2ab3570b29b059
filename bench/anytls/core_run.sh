#!/bin/sh
# One run of the AnyTLS throughput benchmark: a download (1 GiB by default)
# from nginx, once through stunnel4 client -> stunnel4 server and once
# through the core (an "anytls" node behind its mixed port) -> our anytls
# listener (hosted by bench/executor's driver, every flow DIRECT), both over
# TLS 1.3 with TLS_AES_128_GCM_SHA256 only. The two are run in turn, twice.
# nginx runs on core 1, the server side on core 2, the client side on core
# 3, curl on core 4. Prints MiB/s of each download, the ratio of each pair,
# and the CPU time per GiB of the client and the server (utime + stime from
# /proc).
#
#   bench/anytls/core_run.sh [bench build dir] [size in MiB]
set -eu
BUILD=$(realpath "${1:-build/bench}")
BIN=$BUILD/bin/zarvo-dezoravu
MIB=${2:-1024}
. "$(dirname "$0")/../ss-plugins/obfs_common.sh"
mkdir -p "$TMP/home"

# One suite for every TLS endpoint: stunnel takes it from its own settings,
# our processes from OpenSSL's system defaults.
cat >"$TMP/openssl.cnf" <<EOF
openssl_conf = init
[init]
ssl_conf = ssl
[ssl]
system_default = suites
[suites]
Ciphersuites = TLS_AES_128_GCM_SHA256
MinProtocol = TLSv1.3
EOF
export OPENSSL_CONF="$TMP/openssl.cnf"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=localhost \
  -addext subjectAltName=DNS:localhost -keyout "$TMP/key.pem" -out "$TMP/cert.pem" >/dev/null 2>&1

# The suite a TLS server on port $1 settles on with a client offering all.
suite() {
  OPENSSL_CONF=/dev/null openssl s_client -connect "127.0.0.1:$1" -servername localhost </dev/null 2>/dev/null |
    awk '/Cipher is/ {print $NF; exit}'
}

# stunnel4 pair: sets RATE, CPU_C, CPU_S.
stunnel_pair() {
  SP=$(port)
  CP=$(port)
  cat >"$TMP/st-server.conf" <<EOF
foreground = yes
pid =
[s]
accept = 127.0.0.1:$SP
connect = 127.0.0.1:$WEB
cert = $TMP/cert.pem
key = $TMP/key.pem
sslVersionMin = TLSv1.3
ciphersuites = TLS_AES_128_GCM_SHA256
EOF
  cat >"$TMP/st-client.conf" <<EOF
foreground = yes
pid =
[c]
client = yes
accept = 127.0.0.1:$CP
connect = 127.0.0.1:$SP
sslVersionMin = TLSv1.3
ciphersuites = TLS_AES_128_GCM_SHA256
EOF
  taskset -c 2 stunnel4 "$TMP/st-server.conf" >"$TMP/st-server.log" 2>&1 &
  S=$!
  taskset -c 3 stunnel4 "$TMP/st-client.conf" >"$TMP/st-client.log" 2>&1 &
  C=$!
  PIDS="$PIDS $S $C"
  wait_port "$SP"
  wait_port "$CP"
  [ -n "${SUITE_ST:-}" ] || SUITE_ST=$(suite "$SP")
  T0C=$(ticks $C) T0S=$(ticks $S)
  RATE=$(taskset -c 4 curl -s -o /dev/null -w '%{speed_download}' "http://127.0.0.1:$CP/big" |
    awk '{printf "%.1f", $1 / 1048576}')
  CPU_C=$(per_gib $(($(ticks $C) - T0C)))
  CPU_S=$(per_gib $(($(ticks $S) - T0S)))
  kill $C $S
  wait $C $S 2>/dev/null || true
}

# Core -> our anytls listener: sets RATE, CPU_C, CPU_S.
ours_pair() {
  AP=$(port)
  {
    printf 'mode: rule\nlog-level: error\nlisteners:\n'
    printf '  - name: at-in\n    type: anytls\n    listen: 127.0.0.1\n    port: %s\n' "$AP"
    printf '    users: {u: %s}\n    certificate: |\n' "$PW"
    sed 's/^/      /' "$TMP/cert.pem"
    printf '    private-key: |\n'
    sed 's/^/      /' "$TMP/key.pem"
    printf 'rules:\n  - MATCH,DIRECT\n'
  } >"$TMP/config.yaml"
  taskset -c 2 "$BUILD/bin/executor_driver" "$TMP/config.yaml" "$TMP/home" >"$TMP/driver.out" 2>&1 &
  S=$!
  PIDS="$PIDS $S"
  wait_port "$AP"
  [ -n "${SUITE_OURS:-}" ] || SUITE_OURS=$(suite "$AP")

  T0S=$(ticks $S)
  ours "{name: S, type: anytls, server: 127.0.0.1, port: $AP, password: $PW, sni: localhost, skip-cert-verify: true}"
  CPU_S=$(per_gib $(($(ticks $S) - T0S)))
  RATE=$OURS CPU_C=$OUR_CPU
  kill $S
  wait $S 2>/dev/null || true
}

for ROUND in 1 2; do
  stunnel_pair
  THEIRS=$RATE
  echo "round $ROUND stunnel4 ${RATE} MiB/s client ${CPU_C} server ${CPU_S} CPU-s/GiB"
  ours_pair
  echo "round $ROUND anytls   ${RATE} MiB/s client ${CPU_C} server ${CPU_S} CPU-s/GiB" \
    "ratio $(echo "$RATE $THEIRS" | awk '{printf "%.2f", $1 / $2}')"
done
echo "suites: stunnel4 ${SUITE_ST:-?}, anytls listener ${SUITE_OURS:-?}"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
