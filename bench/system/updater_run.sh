#!/bin/sh
# One run of the updater benchmark: `updates.download` of a 1 GiB package
# from nginx over TLS (through the core's line channel, --stdio), beside
# `curl -o` of the same file followed by `sha256sum`. The core is a build
# with tests or benchmarks, which takes its publisher from
# ZARVO_TEST_UPDATE_TRUST; nginx's test CA is trusted through SSL_CERT_FILE.
# nginx on core 1, the client under test on cores 2-3.
#
#   bench/system/updater_run.sh [core binary] [size in MiB]
set -eu
HERE=$(dirname "$(realpath "$0")")
. "$HERE/nginx_tls.sh"
BIN=$(realpath "${1:-build/bench/bin/zarvo-dezoravu}")
MIB=${2:-1024}
DIR=$(mktemp -d)
NGINX_PID=
cleanup() { [ -n "$NGINX_PID" ] && kill "$NGINX_PID" 2>/dev/null; rm -rf "$DIR"; }
trap cleanup EXIT
cd "$DIR"
port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
now() { date +%s.%N; }

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=bench-ca \
  -keyout ca.key -out ca.crt >/dev/null 2>&1
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=localhost \
  -keyout leaf.key -out leaf.csr >/dev/null 2>&1
printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\n' > ext.cnf
openssl x509 -req -in leaf.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 -extfile ext.cnf \
  -out leaf.crt >/dev/null 2>&1
mkdir www
head -c $((MIB * 1048576)) /dev/urandom > www/pkg.bin
SHA=$(sha256sum www/pkg.bin | cut -c1-64)
SIZE=$((MIB * 1048576))

PORT=$(port)
start_nginx "$PORT" "$DIR/leaf.crt" "$DIR/leaf.key" "ca.crt"

openssl genpkey -algorithm ed25519 -out pub.pem
openssl pkey -in pub.pem -pubout -outform DER | tail -c 32 | base64 -w0 > pub.b64
PUBLISHED=$(date -u -d '-1 hour' +%Y-%m-%dT%H:%M:%SZ)
EXPIRES=$(date -u -d '+1 day' +%Y-%m-%dT%H:%M:%SZ)
printf '{"schemaVersion":1,"product":"zarvo","channel":"stable","platform":"linux","arch":"amd64","version":"v9999.0101.000001","build":9000000000000000000,"publishedAt":"%s","expiresAt":"%s","packageUrl":"https://localhost:%s/pkg.bin","size":%s,"sha256":"%s","publisherIdentity":"bench","packageId":"zarvo","notes":""}' \
  "$PUBLISHED" "$EXPIRES" "$PORT" "$SIZE" "$SHA" > payload.json
openssl pkeyutl -sign -rawin -inkey pub.pem -in payload.json -out payload.sig
printf '{"keyId":"k1","payload":"%s","signature":"%s"}' "$(base64 -w0 payload.json)" "$(base64 -w0 payload.sig)" \
  > www/linux-amd64.json
TRUST=$(printf '{"manifestUrl":"https://localhost:%s/linux-amd64.json","publicKeys":{"k1":"%s"}}' "$PORT" \
  "$(cat pub.b64)" | base64 -w0)

sync
T0=$(now)
taskset -c 2,3 curl -s -o theirs.bin --cacert ca.crt "https://localhost:$PORT/pkg.bin"
THEIR_SHA=$(taskset -c 2,3 sha256sum theirs.bin | cut -c1-64)
T1=$(now)
[ "$THEIR_SHA" = "$SHA" ] || { echo "curl: wrong digest" >&2; exit 1; }
rm -f theirs.bin
sync

mkdir data
# The core on its line channel, up before the clock starts (it answers a
# progress query first).
mkfifo to-core from-core
ZARVO_TEST_UPDATE_TRUST="$TRUST" SSL_CERT_FILE="$DIR/ca.crt" taskset -c 2,3 "$BIN" --stdio --data-dir "$DIR/data" \
  <to-core >from-core 2>core.err &
exec 3>to-core 4<from-core
printf '{"id":0,"method":"updates.progress","payload":{}}\n' >&3
read -r _ <&4
T2=$(now)
printf '{"id":1,"method":"updates.download","payload":{}}\n' >&3
read -r REPLY <&4
T3=$(now)
exec 3>&- 4<&-
wait "$!" 2>/dev/null || true
case "$REPLY" in *'"ok":true'*) ;; *) echo "core: $REPLY" >&2; exit 1 ;; esac
[ "$(sha256sum "data/updates/$SHA.tar.gz" | cut -c1-64)" = "$SHA" ] || { echo "core: wrong digest" >&2; exit 1; }

echo "updater ${MIB} MiB: curl -o + sha256sum $(echo "$T1 $T0" | awk '{printf "%.2f", $1 - $2}') s," \
  "updates.download $(echo "$T3 $T2" | awk '{printf "%.2f", $1 - $2}') s," \
  "ratio $(echo "$T3 $T2 $T1 $T0" | awk '{printf "%.2f", ($1 - $2) / ($3 - $4)}')"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
