#!/bin/sh
# One run of the DoH exchange-rate comparison: our DoH client (engine/dns,
# doh_exchange) asking "www.example.com A" over HTTP/3 of gtlsserver (UDP
# port P) and over HTTP/2 of nginx (TLS, TCP port P), both serving the same
# 49-byte packed answer from the file "dns-query". Both servers are pinned
# to core 1, the client to core 2; each row is <count> exchanges through one
# client (one connection), <inflight> at a time. The rows run interleaved,
# <rounds> rounds; prints every row, then medians.
#
#   bench/h3/doh_run.sh [doh_exchange binary] [count] [inflight] [rounds]
set -eu
BIN=$(realpath "${1:-build/bench/bin/doh_exchange}")
N=${2:-20000}
INFLIGHT=${3:-100}
REPS=${4:-5}
TMP=$(mktemp -d)
PIDS=""
cleanup() {
  for p in $PIDS; do kill "$p" 2>/dev/null || true; done
  rm -rf "$TMP"
}
trap cleanup EXIT INT TERM
# A port free for both UDP and TCP.
PORT=$(python3 -c '
import socket
while True:
    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); u.bind(("127.0.0.1", 0)); p = u.getsockname()[1]
    t = socket.socket()
    try:
        t.bind(("127.0.0.1", p)); print(p); break
    except OSError:
        pass')
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=doh.test \
  -addext subjectAltName=IP:127.0.0.1 -keyout "$TMP/key.pem" -out "$TMP/cert.pem" 2>/dev/null
mkdir -p "$TMP/htdocs"
# An answer to "www.example.com A" with id 0: 192.0.2.1, TTL 60.
printf '\000\000\201\200\000\001\000\001\000\000\000\000\003www\007example\003com\000\000\001\000\001\300\014\000\001\000\001\000\000\000\074\000\004\300\000\002\001' >"$TMP/htdocs/dns-query"
taskset -c 1 gtlsserver -q -d "$TMP/htdocs" 127.0.0.1 "$PORT" "$TMP/key.pem" "$TMP/cert.pem" >/dev/null 2>&1 &
PIDS="$PIDS $!"
cat >"$TMP/nginx.conf" <<CONF
daemon off;
master_process off;
worker_processes 1;
pid $TMP/nginx.pid;
error_log $TMP/error.log warn;
events { worker_connections 64; }
http {
  access_log off;
  client_body_temp_path $TMP/body;
  proxy_temp_path $TMP/proxy;
  fastcgi_temp_path $TMP/fastcgi;
  uwsgi_temp_path $TMP/uwsgi;
  scgi_temp_path $TMP/scgi;
  server {
    listen 127.0.0.1:$PORT ssl http2;
    root $TMP/htdocs;
    ssl_certificate $TMP/cert.pem;
    ssl_certificate_key $TMP/key.pem;
    default_type application/dns-message;
    keepalive_requests 1000000;
  }
}
CONF
taskset -c 1 nginx -p "$TMP/" -c "$TMP/nginx.conf" -e "$TMP/error.log" &
PIDS="$PIDS $!"
sleep 1
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
r=0
while [ $r -lt "$REPS" ]; do
  for proto in h3 h2; do
    taskset -c 2 "$BIN" "$proto" "$PORT" "$N" "$INFLIGHT" | tee -a "$TMP/$proto"
  done
  r=$((r + 1))
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
for proto in h3 h2; do
  python3 - "$TMP/$proto" <<'PY'
import re, statistics, sys
rows = [l for l in open(sys.argv[1]) if "exchanges/s" in l]
q = [float(re.search(r"([\d.]+) exchanges/s", l).group(1)) for l in rows]
c = [float(re.search(r"([\d.]+) us CPU", l).group(1)) for l in rows]
print("%s median %.0f exchanges/s (%.0f-%.0f), %.1f us CPU per exchange (%.1f-%.1f), rounds %d" % (
    rows[0].split(":")[0], statistics.median(q), min(q), max(q), statistics.median(c), min(c), max(c), len(rows)))
PY
done
