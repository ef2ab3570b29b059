#!/bin/bash
# One run of the executor benchmark, every figure measured next to the others
# on the same machine minutes:
#   1. one stream of a multi-GB file from nginx (sendfile) fetched by curl:
#      direct, through the driver's mixed port as SOCKS5 and as HTTP CONNECT,
#      through dante (SOCKS5) and tinyproxy (CONNECT); the driver's CPU-s/GB
#      from /proc/<pid>/stat (utime+stime). The plain relay of bench/relay is
#      a Google Benchmark only, so its own figures (BM_Stream direct/splice,
#      BM_Iperf3 direct/relay) are taken in the same run.
#   2. the driver's RSS per idle CONNECT and SOCKS5 tunnel at 2,000, each
#      tunnel used for one request first (VmRSS before/after).
#   3. wrk absolute-form keep-alive GETs through the mixed port and tinyproxy.
#
#   bench/executor/run.sh [build dir] [file GiB]
set -eu
BUILD=${1:-build/bench}
GIB=${2:-4}
DRIVER=$BUILD/bin/executor_driver
RELAY=$BUILD/bin/relay_bench
[ -x "$DRIVER" ] || DRIVER=$(find "$BUILD" -name executor_driver -type f -perm -u+x | head -1)
[ -x "$RELAY" ] || RELAY=$(find "$BUILD" -name relay_bench -type f -perm -u+x | head -1)
TMP=$(mktemp -d /tmp/executor-bench.XXXXXX)
PIDS=""
cleanup() {
  for p in $PIDS; do kill "$p" 2>/dev/null || true; done
  for p in $PIDS; do wait "$p" 2>/dev/null || true; done
  rm -rf "$TMP"
}
trap cleanup EXIT INT TERM

port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
waitport() { for _ in $(seq 100); do (exec 9<>/dev/tcp/127.0.0.1/"$1") 2>/dev/null && return 0; sleep 0.05; done; echo "port $1 never opened" >&2; exit 1; }
cpu() { awk '{print $14 + $15}' /proc/"$1"/stat; } # clock ticks
rss() { awk '/^VmRSS/ {print $2}' /proc/"$1"/status; } # KiB
HZ=$(getconf CLK_TCK)

echo "load average: $(cut -d' ' -f1-3 /proc/loadavg) (shared machine, other builds running)"

# ---- peers ----
NGINX=$(port); MIXED=$(port); TINY=$(port); DANTE=$(port)
mkdir -p "$TMP/www"
fallocate -l "${GIB}G" "$TMP/www/big" 2>/dev/null || truncate -s "${GIB}G" "$TMP/www/big"
printf '%512s' s >"$TMP/www/small"
cat >"$TMP/nginx.conf" <<NG
daemon off;
master_process off;
worker_processes 1;
worker_rlimit_nofile 20000;
pid $TMP/nginx.pid;
error_log $TMP/nginx.err crit;
events { worker_connections 10000; }
http {
  access_log off;
  sendfile on;
  keepalive_requests 1000000;
  keepalive_timeout 300s;
  client_header_timeout 300s;
  client_body_temp_path $TMP/body; proxy_temp_path $TMP/proxy; fastcgi_temp_path $TMP/fcgi;
  uwsgi_temp_path $TMP/uwsgi; scgi_temp_path $TMP/scgi;
  server { listen 127.0.0.1:$NGINX backlog=4096; root $TMP/www; }
}
NG
nginx -p "$TMP/" -c "$TMP/nginx.conf" &
PIDS="$PIDS $!"

cat >"$TMP/config.yaml" <<CF
mixed-port: $MIXED
bind-address: 127.0.0.1
allow-lan: false
mode: rule
log-level: error
rules:
  - MATCH,DIRECT
CF
mkdir -p "$TMP/home"
"$DRIVER" "$TMP/config.yaml" "$TMP/home" >"$TMP/driver.out" 2>&1 &
DRV=$!
PIDS="$PIDS $DRV"

printf 'Port %s\nListen 127.0.0.1\nTimeout 600\nMaxClients 1000\nLogLevel Critical\nAllow 127.0.0.1\n' "$TINY" >"$TMP/tiny.conf"
tinyproxy -d -c "$TMP/tiny.conf" >/dev/null 2>&1 &
PIDS="$PIDS $!"
cat >"$TMP/danted.conf" <<DC
logoutput: $TMP/dante.log
internal: 127.0.0.1 port = $DANTE
external: 127.0.0.1
clientmethod: none
socksmethod: none
user.privileged: root
user.unprivileged: nobody
client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }
socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }
DC
danted -f "$TMP/danted.conf" -N 4 >/dev/null 2>&1 &
PIDS="$PIDS $!"
for p in $NGINX $MIXED $TINY $DANTE; do waitport "$p"; done
sed -n 1p "$TMP/driver.out"

# ---- 1. one stream ----
URL=http://127.0.0.1:$NGINX/big
stream() { # label, pid whose CPU to count (0: none), curl proxy options...
  local label=$1 pid=$2; shift 2
  local c0 c1 out
  c0=0 c1=0
  [ "$pid" = 0 ] || c0=$(cpu "$pid")
  out=$(curl -s -o /dev/null -w '%{size_download} %{time_total}' "$@" "$URL")
  [ "$pid" = 0 ] || c1=$(cpu "$pid")
  echo "$out" | awk -v l="$label" -v c="$((c1 - c0))" -v hz="$HZ" -v p="$pid" '{
    gb = $1 / 1e9; printf "stream %-16s %6.2f GB/s", l, gb / $2
    if (p != 0) printf "  driver %.3f CPU-s/GB", c / hz / gb
    printf "\n" }'
}
cat "$TMP/www/big" >/dev/null # page cache warm for every run
stream direct 0
stream mixed-socks5 "$DRV" --socks5-hostname 127.0.0.1:"$MIXED"
stream mixed-connect "$DRV" -p -x http://127.0.0.1:"$MIXED"
stream direct 0
stream dante-socks5 0 --socks5-hostname 127.0.0.1:"$DANTE"
stream tinyproxy-conn 0 -p -x http://127.0.0.1:"$TINY"

echo "plain relay (bench/relay, Google Benchmark, same run):"
ZARVO_RELAY_BENCH_MB=$((GIB * 1024)) "$RELAY" --benchmark_filter='BM_Stream/mode:[01]/|BM_Iperf3/[01]/' \
  --benchmark_format=console 2>/dev/null | grep -E '^BM_' | sed 's/^/  /'

# ---- 2. idle tunnels ----
cat >"$TMP/idle.py" <<'PY'
import socket, sys, os
proxy, target, n, mode = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), sys.argv[4]
host, port = target.split(":")
socks = []
for _ in range(n):
    # From 127.0.0.2: on one loopback address a client port can equal the
    # local port of one of the driver's own dials (Linux shares ephemeral
    # ports across destinations), which the loop check rejects.
    s = socket.create_connection(("127.0.0.1", proxy), source_address=("127.0.0.2", 0))
    if mode == "socks5":
        s.sendall(b"\x05\x01\x00")
        s.sendall(b"\x05\x01\x00\x01" + socket.inet_aton(host) + int(port).to_bytes(2, "big"))
        buf = b""
        while len(buf) < 12:  # method choice, then a reply with an IPv4 address
            d = s.recv(12 - len(buf))
            if not d: sys.exit("proxy closed a tunnel")
            buf += d
        if buf[:2] != b"\x05\x00" or buf[3] != 0: sys.exit(f"tunnel {len(socks)}: {buf!r}")
    else:
        s.sendall(f"CONNECT {target} HTTP/1.1\r\nHost: {target}\r\n\r\n".encode())
        buf = b""
        while b"\r\n\r\n" not in buf:
            d = s.recv(4096)
            if not d: sys.exit("proxy closed a tunnel")
            buf += d
        if b" 200" not in buf.split(b"\r\n")[0]: sys.exit(f"tunnel {len(socks)}: " + buf.decode(errors="replace"))
    # one round trip through the tunnel so both legs are set up
    s.sendall(f"GET /small HTTP/1.1\r\nHost: {target}\r\n\r\n".encode())
    got = b""
    while len(got) < 512 or b"\r\n\r\n" not in got:
        d = s.recv(65536)
        if not d: sys.exit(f"tunnel {len(socks)} closed after {got!r}")
        got += d
    socks.append(s)
print("open", flush=True)
sys.stdin.read()
PY
idle() { # mode (connect or socks5), driver pid, its mixed port
  local r0 r1 pid
  sleep 1
  r0=$(rss "$2")
  rm -f "$TMP/idle.in" "$TMP/idle.out"
  mkfifo "$TMP/idle.in"
  python3 "$TMP/idle.py" "$3" 127.0.0.1:"$NGINX" 2000 "$1" <"$TMP/idle.in" >"$TMP/idle.out" &
  pid=$!
  PIDS="$PIDS $pid"
  exec 3>"$TMP/idle.in"
  for _ in $(seq 600); do grep -q open "$TMP/idle.out" && break; kill -0 $pid 2>/dev/null || break; sleep 0.1; done
  sleep 1
  r1=$(rss "$2")
  grep -v '^open$' "$TMP/idle.out" >&2 || true
  echo "idle $1: RSS $r0 KiB -> $r1 KiB with 2000 tunnels: $(awk -v a="$r0" -v b="$r1" 'BEGIN{printf "%.2f", (b-a)/2000}') KiB per tunnel"
  exec 3>&-
  wait $pid 2>/dev/null || true
}
idle connect "$DRV" "$MIXED"
# Memory freed by the first 2,000 tunnels stays with malloc and would serve
# the next ones: the SOCKS5 tunnels get a driver of their own.
MIXED2=$(port)
sed "s/^mixed-port: .*/mixed-port: $MIXED2/" "$TMP/config.yaml" >"$TMP/config2.yaml"
mkdir -p "$TMP/home2"
"$DRIVER" "$TMP/config2.yaml" "$TMP/home2" >"$TMP/driver2.out" 2>&1 &
DRV2=$!
PIDS="$PIDS $DRV2"
waitport "$MIXED2"
idle socks5 "$DRV2" "$MIXED2"
kill "$DRV2" 2>/dev/null || true
wait "$DRV2" 2>/dev/null || true
sleep 1

# ---- 3. wrk ----
SMALL=http://127.0.0.1:$NGINX/small
printf 'wrk.path = "%s"\nwrk.headers["Host"] = "127.0.0.1:%s"\nwrk.headers["Proxy-Connection"] = "keep-alive"\n' \
  "$SMALL" "$NGINX" >"$TMP/abs.lua"
wrkrun() { # label, port, [script]
  local out
  out=$(wrk -t4 -c64 -d10s --latency ${3:+-s "$3"} "http://127.0.0.1:$2/small")
  echo "$out" | awk -v l="$1" '/Requests\/sec/ {r=$2} /^ +99%/ {p=$2} /Non-2xx/ {e=$NF} END {
    printf "wrk %-10s %10.0f req/s  p99 %s%s\n", l, r, p, (e ? "  non-2xx " e : "") }'
}
wrkrun direct "$NGINX"
wrkrun mixed "$MIXED" "$TMP/abs.lua"
wrkrun tinyproxy "$TINY" "$TMP/abs.lua"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
