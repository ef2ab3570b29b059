#!/bin/bash
# One run of the HTTPS debugging proxy benchmark: 500 sequential tunnels
# (CONNECT, TLS with the debugging CA's leaf, one GET of 1 KiB) through the
# core's debugging proxy to nginx, beside 500 direct TLS connections to
# nginx, each made by `openssl s_client` (one process per connection on both
# sides). nginx on core 1, the core on core 2, the client on core 3.
#
#   bench/system/mitm_run.sh [core binary] [connections]
set -eu
HERE=$(dirname "$(realpath "$0")")
. "$HERE/nginx_tls.sh"
BIN=$(realpath "${1:-build/bench/bin/zarvo-dezoravu}")
N=${2:-500}
DIR=$(mktemp -d)
NGINX_PID=
cleanup() { [ -n "$NGINX_PID" ] && kill "$NGINX_PID" 2>/dev/null; exec 3>&- 4<&- || true; wait; rm -rf "$DIR"; }
trap cleanup EXIT
cd "$DIR"
port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
now() { date +%s.%N; }

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=localhost \
  -addext subjectAltName=DNS:localhost -keyout leaf.key -out leaf.crt >/dev/null 2>&1
mkdir www data
head -c 1024 /dev/urandom | base64 -w0 | head -c 1024 > www/k
PORT=$(port)
start_nginx "$PORT" "$DIR/leaf.crt" "$DIR/leaf.key" "leaf.crt"

# The core on its line channel (two FIFOs, so that command substitutions
# can talk to it too): configure the host, make the CA, switch on.
mkfifo to-core from-core
SSL_CERT_FILE="$DIR/leaf.crt" XDG_DATA_HOME="$DIR/xdg" taskset -c 2 "$BIN" --stdio --data-dir "$DIR/data" \
  <to-core >from-core 2>core.err &
exec 3>to-core 4<from-core
call() { printf '{"id":1,"method":"%s","payload":%s}\n' "$1" "$2" >&3; read -r line <&4; echo "$line"; }
call mitm.configure "{\"hosts\":[\"localhost:$PORT\"]}" >/dev/null
CA=$(call mitm.certificate '{}' | python3 -c 'import json,sys; print(json.load(sys.stdin)["data"]["path"])')
ON=$(call mitm.set '{"enabled":true}')
PROXY=$(echo "$ON" | python3 -c 'import json,sys; print(json.load(sys.stdin)["data"]["proxyAddress"])')
PASS=$(echo "$ON" | python3 -c 'import json,sys; print(json.load(sys.stdin)["data"]["proxyPassword"])')

get() { printf 'GET /k HTTP/1.1\r\nHost: localhost:%s\r\nConnection: close\r\n\r\n' "$PORT"; }
T0=$(now)
for _ in $(seq "$N"); do
  get | taskset -c 3 openssl s_client -quiet -connect "localhost:$PORT" -servername localhost \
    -CAfile leaf.crt -verify_return_error 2>/dev/null | tail -c 1024 > out.direct
done
T1=$(now)
for _ in $(seq "$N"); do
  get | taskset -c 3 openssl s_client -quiet -connect "localhost:$PORT" -servername localhost -proxy "$PROXY" \
    -proxy_user zarvo -proxy_pass "pass:$PASS" -CAfile "$CA" -verify_return_error 2>/dev/null | tail -c 1024 > out.proxy
done
T2=$(now)
cmp -s out.direct www/k || { echo "direct: wrong body" >&2; exit 1; }
cmp -s out.proxy www/k || { echo "proxy: wrong body" >&2; exit 1; }
echo "mitm $N connections: direct $(echo "$N $T1 $T0" | awk '{printf "%.1f", $1 / ($2 - $3)}')/s," \
  "through the debugging proxy $(echo "$N $T2 $T1" | awk '{printf "%.1f", $1 / ($2 - $3)}')/s," \
  "ratio $(echo "$T2 $T1 $T0" | awk '{printf "%.2f", ($2 - $3) / ($1 - $2)}')"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
