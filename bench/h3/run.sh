#!/bin/sh
# One run of the HTTP/3 request-rate comparison: 20,000 GETs of
# /dns-query?dns=... (a 49-byte packed DNS answer) over one connection, 100
# in flight (gtlsserver's stream credit), from gtlsserver pinned to core 1;
# the clients on core 2: gtlsclient (the reference) and our round-tripper
# (h3_fetch). Prints requests/s and client CPU per request for each, then
# the time to the first answer on a new connection with and without 0-RTT.
#
#   bench/h3/run.sh [h3_fetch binary] [count]
set -eu
FETCH=$(realpath "${1:-build/bench/bin/h3_fetch}")
N=${2:-20000}
TMP=$(mktemp -d)
trap 'kill $SERVER 2>/dev/null; rm -rf "$TMP"' EXIT
PORT=$(python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=h3.test \
  -keyout "$TMP/key.pem" -out "$TMP/cert.pem" 2>/dev/null
mkdir -p "$TMP/htdocs"
# An answer to "www.example.com A" with id 0: 192.0.2.1, TTL 60.
printf '\000\000\201\200\000\001\000\001\000\000\000\000\003www\007example\003com\000\000\001\000\001\300\014\000\001\000\001\000\000\000\074\000\004\300\000\002\001' >"$TMP/htdocs/dns-query"
taskset -c 1 gtlsserver -q -d "$TMP/htdocs" 127.0.0.1 "$PORT" "$TMP/key.pem" "$TMP/cert.pem" >/dev/null 2>&1 &
SERVER=$!
sleep 1
Q='/dns-query?dns=AAABAAABAAAAAAAAA3d3dwdleGFtcGxlA2NvbQAAAQAB'
/usr/bin/time -f '%e %U %S' -o "$TMP/ref.time" taskset -c 2 gtlsclient -q --exit-on-all-streams-close \
  -n "$N" 127.0.0.1 "$PORT" "https://h3.test:$PORT$Q" >/dev/null 2>&1
awk -v n="$N" '{printf "gtlsclient: %.0f requests/s, %.1f us CPU per request (wall %.2f s, includes the handshake)\n", n / $1, ($2 + $3) * 1e6 / n, $1}' "$TMP/ref.time"
taskset -c 2 "$FETCH" "$PORT" "$N" 100 "$Q"
# Time to the first answer on a new connection through a forwarder that
# delays each datagram by 50 ms each way (RTT 100 ms): resumed with 0-RTT,
# then without a ticket.
taskset -c 2 "$FETCH" first "$PORT" 50 "$Q"
