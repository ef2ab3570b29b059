#!/bin/sh
# One run of the WireGuard benchmark (not in CI; as root). The whole run
# goes into a network namespace of its own; there one wireguard-go server
# (10.77.0.1/24) fronts nginx serving $MIB MiB of zeros, and
#
# (a) our core downloads it through its mixed port and a "wireguard" node
#     (our device and user-space stack), its UDP to the server on loopback;
# (b) a second wireguard-go, as the client, downloads it from a namespace
#     of its own behind a veth (the kernel's TCP over its TUN).
#
# Prints MiB/s and the client side's CPU seconds per GiB (utime + stime of
# the core, or of the wireguard-go client, from /proc) and the two ratios
# against (b). Then the controllers of the user-space TCP ("" = cubic,
# reno, bbr, bbr3) under netem (50 ms, 1 % loss on the server's side of the
# tunnel), a $NETEM_MIB MiB download each.
#
#   bench/wireguard/run.sh [build dir with bin/zarvo-dezoravu] [MiB] [netem MiB]
set -eu
if [ -z "${ZARVO_WG_BENCH_NS:-}" ]; then
  ZARVO_WG_BENCH_NS=1 exec unshare --net sh "$0" "$@"
fi
BUILD=$(realpath "${1:-build/bench}")
CORE_BIN=$BUILD/bin/zarvo-dezoravu
MIB=${2:-1024}
NETEM_MIB=${3:-64}
TMP=$(mktemp -d)
ID=$$
SRV=wgbs$ID
CLI=wgbc$ID
NS=zwb-$ID
PIDS=""
cleanup() {
  exec 3>&- 2>/dev/null || true
  for p in $PIDS; do kill "$p" 2>/dev/null || true; done
  ip netns del "$NS" 2>/dev/null || true
  rm -rf "$TMP"
}
trap cleanup EXIT INT TERM
ip link set lo up

port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() {
  python3 -c 'import socket, sys, time
for _ in range(300):
    try:
        socket.create_connection(("127.0.0.1", int(sys.argv[1])), 1).close(); sys.exit(0)
    except OSError: time.sleep(0.1)
sys.exit(1)' "$1"
}
wait_if() {
  i=0
  while [ ! -S "/var/run/wireguard/$1.sock" ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done
}
ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
HZ=$(getconf CLK_TCK)
per_gib() { echo "$1 $2" | awk -v hz="$HZ" '{printf "%.2f", $1 / hz * 1024 / $2}'; }
ratio() { echo "$1 $2" | awk '{printf "%.2f", $1 / $2}'; }
key() { python3 -c 'import base64, os; print(base64.b64encode(os.urandom(32)).decode())'; }

echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
SKEY=$(key) CKEY=$(key) GKEY=$(key)
echo "$SKEY" >"$TMP/s.key"
echo "$GKEY" >"$TMP/g.key"
SPUB=$(echo "$SKEY" | wg pubkey) CPUB=$(echo "$CKEY" | wg pubkey) GPUB=$(echo "$GKEY" | wg pubkey)

# The server and its origin.
WG_PROCESS_FOREGROUND=1 wireguard-go -f "$SRV" >"$TMP/srv.log" 2>&1 &
PIDS="$PIDS $!"
wait_if "$SRV"
wg set "$SRV" private-key "$TMP/s.key" listen-port 0 peer "$CPUB" allowed-ips 10.77.0.2/32 peer "$GPUB" \
  allowed-ips 10.77.0.3/32
ip addr add 10.77.0.1/24 dev "$SRV"
ip link set "$SRV" mtu 1420 up
SPORT=$(wg show "$SRV" listen-port)
WEB=$(port)
mkdir -p "$TMP/www"
truncate -s $((MIB * 1048576)) "$TMP/www/big"
truncate -s $((NETEM_MIB * 1048576)) "$TMP/www/small"
cat >"$TMP/nginx.conf" <<CONF
daemon off; master_process off; worker_processes 1; pid $TMP/nginx.pid;
error_log $TMP/nginx.err;
events {}
http {
  access_log off; sendfile on;
  client_body_temp_path $TMP; proxy_temp_path $TMP; fastcgi_temp_path $TMP; uwsgi_temp_path $TMP; scgi_temp_path $TMP;
  server { listen 127.0.0.1:$WEB; listen 10.77.0.1:$WEB; root $TMP/www; }
}
CONF
nginx -c "$TMP/nginx.conf" -p "$TMP" 2>/dev/null &
PIDS="$PIDS $!"
wait_port "$WEB"

# Our core with a "wireguard" node (extra keys $1); sets CORE and MIXED.
start_core() {
  MIXED=$(port)
  DNS=$(port)
  rm -f "$TMP/in"
  mkfifo "$TMP/in"
  mkdir -p "$TMP/data"
  "$CORE_BIN" --stdio --data-dir "$TMP/data" <"$TMP/in" >"$TMP/core.out" 2>"$TMP/core.err" &
  CORE=$!
  exec 3>"$TMP/in"
  NODE="{name: S, type: wireguard, server: 127.0.0.1, port: $SPORT, ip: 10.77.0.2, private-key: \\\"$CKEY\\\", public-key: \\\"$SPUB\\\"$1}"
  PROFILE="log-level: error\\nproxies: [$NODE]\\nrules: [\\\"MATCH,S\\\"]"
  printf '%s\n' "{\"id\":1,\"method\":\"settings.set\",\"payload\":{\"patch\":{\"dns\":{\"listen\":\"127.0.0.1:$DNS\"}}}}" >&3
  printf '%s\n' "{\"id\":2,\"method\":\"core.start\",\"payload\":{\"config\":\"$PROFILE\",\"port\":$MIXED}}" >&3
  wait_port "$MIXED"
}
stop_core() {
  printf '%s\n' '{"id":3,"method":"core.stop"}' >&3
  exec 3>&-
  wait "$CORE" 2>/dev/null || true
}
# One download of $1 ($2 MiB) through the core; sets RATE and CPU.
through_core() {
  C0=$(ticks "$CORE")
  RATE=$(curl -s -o /dev/null -x "socks5h://127.0.0.1:$MIXED" -w '%{speed_download}' "http://10.77.0.1:$WEB/$1" |
    awk '{printf "%.1f", $1 / 1048576}')
  CPU=$(per_gib $(($(ticks "$CORE") - C0)) "$2")
}

# --- (a) our outbound ---
start_core ""
through_core big "$MIB"
ARATE=$RATE ACPU=$CPU
[ "$ARATE" = "0.0" ] && echo "(a) failed: $(tail -c 600 "$TMP/core.out")"
echo "(a) UDP receive-buffer drops: $(awk '/^Udp:/ {n++; if (n == 2) print $6}' /proc/net/snmp)"
stop_core

# --- (b) wireguard-go as the client in a namespace of its own ---
ip netns add "$NS"
ip link add "vb$ID" type veth peer name "vc$ID" netns "$NS"
ip addr add 10.199.0.1/30 dev "vb$ID"
ip link set "vb$ID" up
ip -n "$NS" addr add 10.199.0.2/30 dev "vc$ID"
ip -n "$NS" link set "vc$ID" up
ip -n "$NS" link set lo up
ip netns exec "$NS" env WG_PROCESS_FOREGROUND=1 wireguard-go -f "$CLI" >"$TMP/cli.log" 2>&1 &
GO=$!
PIDS="$PIDS $GO"
wait_if "$CLI"
ip netns exec "$NS" wg set "$CLI" private-key "$TMP/g.key" peer "$SPUB" endpoint "10.199.0.1:$SPORT" \
  allowed-ips 10.77.0.0/24
ip -n "$NS" addr add 10.77.0.3/24 dev "$CLI"
ip -n "$NS" link set "$CLI" mtu 1420 up
G0=$(ticks "$GO")
BRATE=$(ip netns exec "$NS" curl -s -o /dev/null -w '%{speed_download}' "http://10.77.0.1:$WEB/big" |
  awk '{printf "%.1f", $1 / 1048576}')
BCPU=$(per_gib $(($(ticks "$GO") - G0)) "$MIB")
echo "(a) core, wireguard outbound: $ARATE MiB/s, client $ACPU CPU-s/GiB"
echo "(b) wireguard-go client: $BRATE MiB/s, client $BCPU CPU-s/GiB"
echo "throughput $(ratio "$ARATE" "$BRATE")x (goal >= 0.7), CPU/GiB $(ratio "$ACPU" "$BCPU")x (goal <= 1.5)"

# --- controllers under netem on the server's side of the tunnel ---
if ! tc qdisc add dev "$SRV" root netem delay 50ms loss 1%; then
  echo "netem is not available here (sch_netem): no controller table"
  exit 0
fi
for cc in "" reno bbr bbr3; do
  start_core ", ip-stack: {congestion-controller: \\\"$cc\\\"}"
  through_core small "$NETEM_MIB"
  [ "$RATE" = "0.0" ] && RATE="failed ($(tail -c 200 "$TMP/core.out" | tr '\n' ' '))"
  echo "netem 50 ms / 1 %, controller \"${cc:-cubic}\": $RATE MiB/s"
  stop_core
done
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
