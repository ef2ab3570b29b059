#!/bin/bash
# Loopback bulk downloads through bench/quic's programs (our HTTP/3 server
# and client), both ends with the same --cc, rounds interleaved over the
# controllers: MB/s and CPU per GiB (client + server) of each.
#
#   bench/congestion/loopback.sh build/bench/bin/quic_server build/bench/bin/quic_client
#
# Settings (defaults in brackets): RUNS [3], BULK_BYTES [1073741824],
# SERVER_CPU [3], CLIENT_CPU [5], CCS ["reno bbr cubic brutal:4000"].
set -euo pipefail
SERVER_BIN=$1
CLIENT_BIN=$2
RUNS=${RUNS:-3}
BULK_BYTES=${BULK_BYTES:-1073741824}
SERVER_CPU=${SERVER_CPU:-3}
CLIENT_CPU=${CLIENT_CPU:-5}
CCS=${CCS:-"reno bbr cubic brutal:4000"}
HZ=$(getconf CLK_TCK)
TMP=$(mktemp -d)
SPID=
cleanup() {
  [ -n "$SPID" ] && kill "$SPID" 2>/dev/null || true
  rm -rf "$TMP"
}
trap cleanup EXIT
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=h3.test \
  -addext subjectAltName=DNS:h3.test -keyout "$TMP/key.pem" -out "$TMP/cert.pem" 2>/dev/null
cpu_s() { awk -v hz="$HZ" '{printf "%.3f", ($14 + $15) / hz}' "/proc/$1/stat"; }
free_port() {
  python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
gib=$(awk -v b="$BULK_BYTES" 'BEGIN {print b / 1073741824}')
for r in $(seq "$RUNS"); do
  for cc in $CCS; do
    PORT=$(free_port)
    taskset -c "$SERVER_CPU" "$SERVER_BIN" --cc="$cc" --timeout=60 127.0.0.1 "$PORT" "$TMP/key.pem" "$TMP/cert.pem" \
      >"$TMP/server.log" 2>&1 &
    SPID=$!
    key=$(printf '0100007F:%04X' "$PORT")
    for _ in $(seq 100); do
      grep -q "$key" /proc/net/udp && break
      sleep 0.05
    done
    s0=$(cpu_s "$SPID")
    /usr/bin/time -f '%e %U %S' -o "$TMP/time" taskset -c "$CLIENT_CPU" "$CLIENT_BIN" --cc="$cc" 127.0.0.1 "$PORT" \
      bulk "/$BULK_BYTES" >"$TMP/client.out" 2>&1 || { cat "$TMP/client.out" >&2; exit 1; }
    s1=$(cpu_s "$SPID")
    kill "$SPID"
    wait "$SPID" 2>/dev/null || true
    SPID=
    read -r wall u s <"$TMP/time"
    awk -v cc="$cc" -v r="$r" -v b="$BULK_BYTES" -v w="$wall" -v u="$u" -v s="$s" -v s0="$s0" -v s1="$s1" -v g="$gib" \
      'BEGIN {printf "run %d %-14s %8.1f MB/s  client %6.2f CPU-s/GiB  server %6.2f CPU-s/GiB\n", r, cc, b / w / 1e6, (u + s) / g, (s1 - s0) / g}'
  done
done
