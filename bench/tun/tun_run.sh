#!/bin/bash
# One run of the TUN benchmark, all in network namespaces (needs root): the
# core and the clients in one namespace, a veth pair to an "outside" one with
# nginx (a sparse file of the given size), a holder of idle TCP flows and the
# default route. nginx on core 1, the core on cores 2-3, the clients on 4.
#
#   [MTU=<adapter MTU>] [BEFORE=<reference core binary>] [ROUNDS=n] \
#     bench/tun/tun_run.sh [core binary] [MiB] [idle flows] [dnsperf seconds]
#
# Throughput: curl of the file through each stack (DIRECT) beside the same
# download through the core's mixed port (curl -x), one after the other on
# the same running core, with the core's CPU seconds per GiB of each; with
# BEFORE, the same rows for that binary in the same run, round by round.
# FLOWS=0 leaves out the idle flows, DNSSECS=0 the DNS rows. NGINX_CPU,
# CORE_CPUS and CLIENT_CPU move the pinning (1, 2,3 and 4). Idle flows: RSS growth of a fresh core per run,
# through the userspace stack and through the mixed port. DNS: dnsperf to a
# hijacked address beside dnsperf to the core's DNS listener.
set -eu
HERE=$(dirname "$(realpath "$0")")
BIN=$(realpath "${1:-build/bench/bin/zarvo-dezoravu}")
BEFORE=${BEFORE:+$(realpath "$BEFORE")}
MIB=${2:-1024}
FLOWS=${3:-5000}
DNSSECS=${4:-10}
DIR=$(mktemp -d)
IN=zbt-in-$$
OUT=zbt-out-$$
PIDS=()
CORE=
cleanup() {
  exec 3>&- 4<&- 2>/dev/null || true
  [ -n "$CORE" ] && kill "$CORE" 2>/dev/null
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  ip netns del "$IN" 2>/dev/null || true
  ip netns del "$OUT" 2>/dev/null || true
  rm -rf "$DIR"
}
trap cleanup EXIT
chmod 755 "$DIR"  # nginx's worker reads the file as nobody
cd "$DIR"
ulimit -n "$(ulimit -Hn)"  # 5,000 flows through the mixed port take 10,000 descriptors
NGINX_CPU=${NGINX_CPU:-1}
CORE_CPUS=${CORE_CPUS:-2,3}
CLIENT_CPU=${CLIENT_CPU:-4}
FAR=198.51.100.7
MIXED=7890

ip netns add "$IN"
ip netns add "$OUT"
ip -n "$IN" link set lo up
ip -n "$OUT" link set lo up
ip link add "zbc$$" netns "$IN" type veth peer name "zbo$$" netns "$OUT"
ip -n "$IN" addr add 203.0.113.1/24 dev "zbc$$"
ip -n "$IN" link set "zbc$$" up
ip -n "$IN" route add default via 203.0.113.2
ip -n "$OUT" addr add 203.0.113.2/24 dev "zbo$$"
ip -n "$OUT" link set "zbo$$" up
ip -n "$OUT" addr add "$FAR/32" dev lo

mkdir www data
truncate -s "${MIB}M" www/big.bin
cat > nginx.conf <<CONF
worker_processes 1;
daemon off;
pid $DIR/nginx.pid;
error_log $DIR/nginx.err;
events { worker_connections 1024; }
http { access_log off; sendfile on; server { listen $FAR:80; root $DIR/www; } }
CONF
ip netns exec "$OUT" taskset -c "$NGINX_CPU" nginx -c "$DIR/nginx.conf" -p "$DIR" &
PIDS+=($!)
ip netns exec "$OUT" python3 "$HERE/flows.py" hold "$FAR" 9000 > hold.out &
PIDS+=($!)
for _ in $(seq 100); do grep -q listening hold.out 2>/dev/null && break; sleep 0.1; done
in_ns() { ip netns exec "$IN" "$@"; }

# The core on its line channel (two FIFOs).
start_core() {
  rm -f to-core from-core
  mkfifo to-core from-core
  ip netns exec "$IN" taskset -c "$CORE_CPUS" "$BIN" --stdio --data-dir "$DIR/data" <to-core >from-core 2>>core.err &
  CORE=$!
  exec 3>to-core 4<from-core
}
quit_core() {
  exec 3>&- 4<&-
  wait "$CORE" 2>/dev/null || true
  CORE=
}
N=0
call() {
  N=$((N + 1))
  printf '{"id":%d,"method":"%s","payload":%s}\n' "$N" "$1" "$2" >&3
  local line
  while read -r line <&4; do
    case "$line" in *"\"id\":$N,"*) echo "$line"; return;; esac
  done
}
ok() { case "$1" in *'"ok":true'*) ;; *) echo "core: $1" >&2; exit 1;; esac; }
PROFILE='"mode: rule\nhosts:\n  bench.test: 192.0.2.77\nrules:\n  - MATCH,DIRECT\n"'
engine_on() {  # stack, tun (true|false)
  ok "$(call settings.set "{\"patch\":{\"tun\":{\"stack\":\"$1\"${MTU:+,\"mtu\":$MTU}}}}")"
  ok "$(call core.start "{\"config\":$PROFILE,\"port\":$MIXED,\"tun\":$2}")"
}
engine_off() { ok "$(call core.stop '{}')"; }
rss_kib() { awk '/^VmRSS/ {print $2}' "/proc/$CORE/status"; }
mibs() { awk '{printf "%.0f", $1 / 1048576}'; }
TICK=$(getconf CLK_TCK)
cpu_ticks() { awk '{print $14 + $15}' "/proc/$CORE/stat"; }
speed() {  # "MiB/s CPU-s/GiB" of one download (the core's user and system time)
  local t0 t1 v
  t0=$(cpu_ticks)
  v=$(in_ns taskset -c "$CLIENT_CPU" curl -s -o /dev/null --max-time 600 -w '%{speed_download}' "$@" "http://$FAR/big.bin" | mibs)
  t1=$(cpu_ticks)
  echo "$v $(echo "$t0 $t1 $TICK $MIB" | awk '{printf "%.2f", ($2 - $1) / $3 / ($4 / 1024)}')"
}
throughput() {  # label
  start_core
  for stack in system gvisor mixed; do
    engine_on "$stack" true
    local ref tun
    ref=$(speed -x "http://127.0.0.1:$MIXED")
    tun=$(speed)
    echo "throughput $1 $stack: mixed port ${ref% *} MiB/s ${ref#* } CPU-s/GiB," \
      "through the adapter ${tun% *} MiB/s ${tun#* } CPU-s/GiB," \
      "ratios $(echo "$tun $ref" | awk '{printf "%.2f speed, %.2f CPU", $1 / $3, $2 / $4}')"
    engine_off
  done
  quit_core
}

echo "TUN benchmark: $MIB MiB download, $FLOWS idle flows, dnsperf $DNSSECS s; core $BIN${BEFORE:+, before $BEFORE}"
AFTER=$BIN
for round in $(seq "${ROUNDS:-1}"); do
  if [ -n "${BEFORE:-}" ]; then
    BIN=$BEFORE
    throughput "before"
    BIN=$AFTER
  fi
  throughput "after"
done

idle() {  # label, stack, tun, proxy argument
  start_core
  engine_on "$2" "$3"
  sleep 1
  local before after
  before=$(rss_kib)
  coproc FL { in_ns taskset -c "$CLIENT_CPU" python3 "$HERE/flows.py" open "$FLOWS" "$FAR" 9000 $4; }
  local line
  read -r line <&"${FL[0]}"
  sleep 2
  after=$(rss_kib)
  kill "$FL_PID" 2>/dev/null || true
  wait "$FL_PID" 2>/dev/null || true
  engine_off
  quit_core
  echo "idle $1: $line flows, RSS $before -> $after KiB," \
    "$(echo "$before $after $FLOWS" | awk '{printf "%.2f", ($2 - $1) / $3}') KiB per flow"
}
if [ "$FLOWS" -gt 0 ]; then
  idle "mixed port" gvisor false "127.0.0.1:$MIXED"
  idle "userspace stack" gvisor true ""
fi
[ "$DNSSECS" -gt 0 ] || { echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"; exit 0; }

start_core
engine_on gvisor true
for _ in $(seq 1000); do echo "bench.test A"; done > queries.txt
qps() {
  in_ns taskset -c "$CLIENT_CPU" dnsperf -d queries.txt -l "$DNSSECS" -c 4 "$@" > dnsperf.out 2>&1
  grep -E "Queries (completed|lost)" dnsperf.out | tr -s ' ' >&2
  awk '/Queries per second/ {print $4}' dnsperf.out
}
echo "dns check: listener $(in_ns dig +short +time=2 +tries=1 @127.0.0.1 -p 1053 bench.test A)," \
  "hijacked $(in_ns dig +short +time=2 +tries=1 @192.0.2.53 bench.test A)"
ref=$(qps -s 127.0.0.1 -p 1053)
hij=$(qps -s 192.0.2.53 -p 53)
echo "dns: DNS listener $ref q/s, hijacked address $hij q/s, ratio $(echo "$hij $ref" | awk '{printf "%.2f", $1 / $2}')"
engine_off
quit_core
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
