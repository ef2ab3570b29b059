#!/bin/sh
# One run of the DNS listener benchmark: dnsperf against the core's DNS
# listener (answers from a warm cache in normal and redir-host mode, with
# the hosts table and the system hosts file in use; fake-IP mode), the
# engine's own listener (normal mode, no hosts), and dnsmasq answering the
# same names from its cache. Every
# server is pinned to cores 1 and 2, dnsperf to cores 3-6; an upstream
# dnsmasq (core 7) answers every name under bench.example with 192.0.2.1
# (TTL 3600). The rows are interleaved, REPS rounds; each row reports
# queries/s and the server's CPU time per answered query (user + system of
# the whole process, from /proc), then median and range over the rounds.
# Last, the answer cache's memory per single-address entry over 100k names.
#
#   bench/dns/run.sh [bench binary] [rounds] [names] [seconds per row]
set -eu
BIN=${1:-build/bench/bin/dns_bench}
REPS=${2:-5}
NAMES=${3:-1000}
SECS=${4:-8}
TMP=$(mktemp -d)
PIDS=""
cleanup() {
  for p in $PIDS; do kill "$p" 2>/dev/null || true; done
  rm -rf "$TMP"
}
trap cleanup EXIT INT TERM

port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
UP=$(port); MASQ=$(port); CORE=$(port); COREREDIR=$(port); COREFAKE=$(port); ENGINE=$(port)
COMMON="--no-daemon --listen-address=127.0.0.1 --bind-interfaces --no-resolv --no-hosts --conf-file=/dev/null --pid-file="

taskset -c 7 dnsmasq $COMMON --port="$UP" --address=/bench.example/192.0.2.1 --local-ttl=3600 2>/dev/null &
PIDS="$PIDS $!"
taskset -c 1,2 dnsmasq $COMMON --port="$MASQ" --server=127.0.0.1#"$UP" --cache-size=150000 2>/dev/null &
MASQ_PID=$!
PIDS="$PIDS $MASQ_PID"
# Our listeners run until the script ends: their stdin is a fifo this
# shell holds open and never writes.
mkfifo "$TMP/in"
exec 3<>"$TMP/in"
ours() { # pid variable, command, port, mode
  taskset -c 1,2 "$BIN" "$2" 127.0.0.1:"$3" 127.0.0.1:"$UP" "$4" <"$TMP/in" >/dev/null &
  PIDS="$PIDS $!"
  eval "$1=\$!"
}
ours CORE_PID core "$CORE" cache
ours COREREDIR_PID core "$COREREDIR" redir
ours COREFAKE_PID core "$COREFAKE" fakeip
ours ENGINE_PID serve "$ENGINE" cache
sleep 1

i=0
while [ $i -lt "$NAMES" ]; do echo "host-$i.bench.example A"; i=$((i + 1)); done >"$TMP/queries"

ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
HZ=$(getconf CLK_TCK)

# row name, port, pid: one timed dnsperf run; appends "qps cpu_us_per_query lost" to $TMP/<name>
perf() {
  t0=$(ticks "$3")
  out=$(taskset -c 3-6 dnsperf -s 127.0.0.1 -p "$2" -d "$TMP/queries" -l "$SECS" -c 4 -q 200 -t 2 2>&1)
  t1=$(ticks "$3")
  echo "$out" | awk -v t=$((t1 - t0)) -v hz="$HZ" '
    /Queries completed:/ {c=$3} /Queries lost:/ {l=$3} /Queries per second:/ {q=$4}
    END {printf "%.0f %.2f %s\n", q, (c > 0 ? t / hz * 1e6 / c : 0), l}' >>"$TMP/$1"
}
warm() { taskset -c 3-6 dnsperf -s 127.0.0.1 -p "$1" -d "$TMP/queries" -n 2 -q 200 >/dev/null 2>&1; }

warm "$MASQ"; warm "$CORE"; warm "$COREREDIR"; warm "$COREFAKE"; warm "$ENGINE"
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
r=0
while [ $r -lt "$REPS" ]; do
  perf dnsmasq "$MASQ" "$MASQ_PID"
  perf core-cache "$CORE" "$CORE_PID"
  perf core-redir "$COREREDIR" "$COREREDIR_PID"
  perf core-fakeip "$COREFAKE" "$COREFAKE_PID"
  perf engine-cache "$ENGINE" "$ENGINE_PID"
  r=$((r + 1))
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"

summary() { # row: median and range of qps and of CPU us per query, lost queries summed
  python3 - "$TMP/$1" "$1" <<'EOF'
import statistics, sys
rows = [l.split() for l in open(sys.argv[1]) if l.strip()]
q = [float(r[0]) for r in rows]; c = [float(r[1]) for r in rows]; lost = sum(int(r[2]) for r in rows)
print("%-13s qps median %7.0f (%.0f-%.0f)  cpu/query median %5.2f us (%.2f-%.2f)  lost %d  rounds %d" % (
    sys.argv[2], statistics.median(q), min(q), max(q), statistics.median(c), min(c), max(c), lost, len(rows)))
EOF
}
for row in dnsmasq core-cache core-redir core-fakeip engine-cache; do summary "$row"; done

"$BIN" memory 100000
