# What both Shadowsocks throughput runs share (sourced by outbound_run.sh and
# server_run.sh, which set MIB first): the scratch folder and its clean-up,
# free ports, CPU ticks per GiB, and nginx on core 1 serving $MIB MiB of
# zeros as /big, with speed() timing one download through a SOCKS port.
PW=zarvo-bench
TMP=$(mktemp -d)
PIDS=""
cleanup() {
  exec 3>&- 2>/dev/null || true
  for p in $PIDS; do kill "$p" 2>/dev/null || true; done
  rm -rf "$TMP"
}
trap cleanup EXIT INT TERM

port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() {
  python3 -c 'import socket, sys, time
for _ in range(300):
    try:
        socket.create_connection(("127.0.0.1", int(sys.argv[1])), 1).close(); sys.exit(0)
    except OSError: time.sleep(0.1)
sys.exit(1)' "$1"
}
ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
HZ=$(getconf CLK_TCK)
# CPU seconds per GiB from a tick count spent on $MIB MiB.
per_gib() { echo "$1" | awk -v hz="$HZ" -v mib="$MIB" '{printf "%.2f", $1 / hz * 1024 / mib}'; }

echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"

WEB=$(port)
mkdir -p "$TMP/www"
head -c $((MIB * 1048576)) /dev/zero >"$TMP/www/big"
cat >"$TMP/nginx.conf" <<EOF
daemon off; master_process off; worker_processes 1; pid $TMP/nginx.pid;
error_log $TMP/nginx.err;
events {}
http {
  access_log off; sendfile on;
  client_body_temp_path $TMP; proxy_temp_path $TMP; fastcgi_temp_path $TMP; uwsgi_temp_path $TMP; scgi_temp_path $TMP;
  server { listen 127.0.0.1:$WEB; root $TMP/www; }
}
EOF
taskset -c 1 nginx -c "$TMP/nginx.conf" -p "$TMP" 2>/dev/null &
PIDS="$PIDS $!"
wait_port "$WEB"

speed() {  # MiB/s of one download through the SOCKS port $1
  taskset -c 4 curl -s -o /dev/null -x "socks5h://127.0.0.1:$1" -w '%{speed_download}' "http://127.0.0.1:$WEB/big" |
    awk '{printf "%.1f", $1 / 1048576}'
}
