#!/bin/sh
# One run of the OpenVPN benchmark (not in CI; as root). The whole run goes
# into a network namespace of its own; there one openvpn 2.6 server (UDP,
# AES-256-GCM, tls-crypt, 10.8.0.1/24) fronts nginx serving $MIB MiB of
# zeros, and
#
# (a) our core downloads it through its mixed port and an "openvpn" node
#     (our client and user-space stack), its UDP to the server on loopback;
# (b) an openvpn 2.6 client downloads it from a namespace of its own behind
#     a veth (the kernel's TCP over its TUN).
#
# Prints MiB/s, the client side's CPU seconds per GiB (utime + stime of the
# core, or of the openvpn client, from /proc), and the start: from the
# first dial to the first byte of a small page for (a), from the client's
# start to its "Initialization Sequence Completed" for (b); with the ratios
# against (b).
#
#   bench/openvpn/run.sh [build dir with bin/zarvo-dezoravu] [MiB]
set -eu
if [ -z "${ZARVO_OVPN_BENCH_NS:-}" ]; then
  ZARVO_OVPN_BENCH_NS=1 exec unshare --net sh "$0" "$@"
fi
BUILD=$(realpath "${1:-build/bench}")
CORE_BIN=$BUILD/bin/zarvo-dezoravu
MIB=${2:-1024}
TMP=$(mktemp -d)
ID=$$
NS=zob-$ID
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
# Waits (10 ms steps, at most 60 s) until file $1 holds $2.
wait_line() {
  i=0
  while ! grep -q "$2" "$1" 2>/dev/null && [ $i -lt 6000 ]; do sleep 0.01; i=$((i + 1)); done
}
now() { date +%s.%N; }
ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
HZ=$(getconf CLK_TCK)
per_gib() { echo "$1 $2" | awk -v hz="$HZ" '{printf "%.2f", $1 / hz * 1024 / $2}'; }
ratio() { echo "$1 $2" | awk '{printf "%.2f", $1 / $2}'; }

echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
# The certificates and the tls-crypt key.
(
  cd "$TMP"
  EC="-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes"
  openssl req -x509 $EC -keyout ca.key -out ca.crt -days 2 -subj /CN=ca
  for n in server client; do
    openssl req $EC -keyout $n.key -out $n.csr -subj /CN=$n
    if [ $n = server ]; then u=serverAuth; else u=clientAuth; fi
    echo "extendedKeyUsage=$u" >$n.ext
    openssl x509 -req -in $n.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out $n.crt -days 2 -extfile $n.ext
  done
  openvpn --genkey secret ta.key
) >/dev/null 2>&1

# The server and its origin.
SPORT=$(port)
openvpn --mode server --tls-server --dev ovbs --dev-type tun --topology subnet --server 10.8.0.0 255.255.255.0 \
  --proto udp --port "$SPORT" --ca "$TMP/ca.crt" --cert "$TMP/server.crt" --key "$TMP/server.key" --dh none \
  --tls-crypt "$TMP/ta.key" --data-ciphers AES-256-GCM --duplicate-cn --verb 3 >"$TMP/srv.log" 2>&1 &
PIDS="$PIDS $!"
wait_line "$TMP/srv.log" "Initialization Sequence Completed"
WEB=$(port)
mkdir -p "$TMP/www"
truncate -s $((MIB * 1048576)) "$TMP/www/big"
echo first >"$TMP/www/first"
cat >"$TMP/nginx.conf" <<CONF
daemon off; master_process off; worker_processes 1; pid $TMP/nginx.pid;
error_log $TMP/nginx.err;
events {}
http {
  access_log off; sendfile on;
  client_body_temp_path $TMP; proxy_temp_path $TMP; fastcgi_temp_path $TMP; uwsgi_temp_path $TMP; scgi_temp_path $TMP;
  server { listen 127.0.0.1:$WEB; listen 10.8.0.1:$WEB; root $TMP/www; }
}
CONF
nginx -c "$TMP/nginx.conf" -p "$TMP" 2>/dev/null &
PIDS="$PIDS $!"
wait_port "$WEB"

# --- (a) our outbound ---
MIXED=$(port)
DNS=$(port)
mkfifo "$TMP/in"
mkdir -p "$TMP/data"
"$CORE_BIN" --stdio --data-dir "$TMP/data" <"$TMP/in" >"$TMP/core.out" 2>"$TMP/core.err" &
CORE=$!
exec 3>"$TMP/in"
# The request lines, with the PEM texts quoted by python.
python3 - "$TMP" "$SPORT" "$MIXED" "$DNS" >"$TMP/requests" <<'PY'
import json, sys
tmp, sport, mixed, dns = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
read = lambda n: open(f"{tmp}/{n}").read()
node = {"name": "S", "type": "openvpn", "server": "127.0.0.1", "port": sport, "proto": "udp",
        "ca": read("ca.crt"), "cert": read("client.crt"), "key": read("client.key"),
        "tls-crypt": read("ta.key"), "data-ciphers": ["AES-256-GCM"]}
profile = "log-level: error\nproxies: [" + json.dumps(node) + "]\nrules: [\"MATCH,S\"]\n"
print(json.dumps({"id": 1, "method": "settings.set", "payload": {"patch": {"dns": {"listen": f"127.0.0.1:{dns}"}}}}))
print(json.dumps({"id": 2, "method": "core.start", "payload": {"config": profile, "port": mixed}}))
PY
cat "$TMP/requests" >&3
wait_port "$MIXED"
# The first flow makes the connection: its time to the first byte.
AFIRST=$(curl -s -o /dev/null -x "socks5h://127.0.0.1:$MIXED" -w '%{time_starttransfer}' "http://10.8.0.1:$WEB/first")
C0=$(ticks "$CORE")
ARATE=$(curl -s -o /dev/null -x "socks5h://127.0.0.1:$MIXED" -w '%{speed_download}' "http://10.8.0.1:$WEB/big" |
  awk '{printf "%.1f", $1 / 1048576}')
ACPU=$(per_gib $(($(ticks "$CORE") - C0)) "$MIB")
[ "$ARATE" = "0.0" ] && echo "(a) failed: $(tail -c 600 "$TMP/core.out")"
echo "(a) UDP receive-buffer drops: $(awk '/^Udp:/ {n++; if (n == 2) print $6}' /proc/net/snmp)"
printf '%s\n' '{"id":3,"method":"core.stop"}' >&3
exec 3>&-
wait "$CORE" 2>/dev/null || true

# --- (b) the openvpn client in a namespace of its own ---
ip netns add "$NS"
ip link add "vb$ID" type veth peer name "vc$ID" netns "$NS"
ip addr add 10.199.0.1/30 dev "vb$ID"
ip link set "vb$ID" up
ip -n "$NS" addr add 10.199.0.2/30 dev "vc$ID"
ip -n "$NS" link set "vc$ID" up
ip -n "$NS" link set lo up
B0=$(now)
ip netns exec "$NS" openvpn --client --dev ovbc --dev-type tun --proto udp --remote 10.199.0.1 "$SPORT" --nobind \
  --ca "$TMP/ca.crt" --cert "$TMP/client.crt" --key "$TMP/client.key" --tls-crypt "$TMP/ta.key" \
  --remote-cert-eku "TLS Web Server Authentication" --data-ciphers AES-256-GCM --pull-filter ignore redirect-gateway --verb 3 \
  >"$TMP/cli.log" 2>&1 &
GO=$!
PIDS="$PIDS $GO"
wait_line "$TMP/cli.log" "Initialization Sequence Completed"
grep -q "Initialization Sequence Completed" "$TMP/cli.log" || echo "(b) failed: $(tail -c 1500 "$TMP/cli.log")"
BFIRST=$(echo "$(now) $B0" | awk '{printf "%.3f", $1 - $2}')
G0=$(ticks "$GO")
BRATE=$(ip netns exec "$NS" curl -s -o /dev/null -w '%{speed_download}' "http://10.8.0.1:$WEB/big" |
  awk '{printf "%.1f", $1 / 1048576}')
BCPU=$(per_gib $(($(ticks "$GO") - G0)) "$MIB")
echo "(a) core, openvpn outbound: $ARATE MiB/s, client $ACPU CPU-s/GiB, first dial to first byte $AFIRST s"
echo "(b) openvpn client: $BRATE MiB/s, client $BCPU CPU-s/GiB, start to initialised $BFIRST s"
echo "throughput $(ratio "$ARATE" "$BRATE")x (goal >= 0.9), CPU/GiB $(ratio "$ACPU" "$BCPU")x (goal <= 1.3)," \
  "first byte $(ratio "$AFIRST" "$BFIRST")x (goal <= 1.2)"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
