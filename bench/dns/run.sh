#!/bin/sh
# One run of the DNS listener benchmark: dnsperf against the engine's
# listener (answers from a warm cache; fake-IP mode) and against dnsmasq
# answering the same names from its cache. Both servers are pinned to cores
# 1 and 2, dnsperf to cores 3-6. An upstream dnsmasq (core 7) answers every
# name under bench.example with 192.0.2.1 (TTL 3600). Then the answer
# cache's memory per single-address entry over 100k names.
#
#   bench/dns/run.sh [bench binary] [passes over the names] [names]
set -eu
BIN=${1:-build/bench/bin/dns_bench}
PASSES=${2:-20}
NAMES=${3:-20000}
TMP=$(mktemp -d)
PIDS=""
cleanup() {
  for p in $PIDS; do kill "$p" 2>/dev/null || true; done
  rm -rf "$TMP"
}
trap cleanup EXIT INT TERM

port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
UP=$(port); MASQ=$(port); OURS=$(port); FAKE=$(port)
COMMON="--no-daemon --listen-address=127.0.0.1 --bind-interfaces --no-resolv --no-hosts --conf-file=/dev/null --pid-file="

taskset -c 7 dnsmasq $COMMON --port="$UP" --address=/bench.example/192.0.2.1 --local-ttl=3600 2>/dev/null &
PIDS="$PIDS $!"
taskset -c 1,2 dnsmasq $COMMON --port="$MASQ" --server=127.0.0.1#"$UP" --cache-size=150000 2>/dev/null &
PIDS="$PIDS $!"
mkfifo "$TMP/ours.in" "$TMP/fake.in"
taskset -c 1,2 "$BIN" serve 127.0.0.1:"$OURS" 127.0.0.1:"$UP" cache <"$TMP/ours.in" >"$TMP/ours.out" &
PIDS="$PIDS $!"
exec 3>"$TMP/ours.in"
taskset -c 1,2 "$BIN" serve 127.0.0.1:"$FAKE" 127.0.0.1:"$UP" fakeip <"$TMP/fake.in" >"$TMP/fake.out" &
PIDS="$PIDS $!"
exec 4>"$TMP/fake.in"
sleep 1

i=0
while [ $i -lt "$NAMES" ]; do echo "host-$i.bench.example A"; i=$((i + 1)); done >"$TMP/queries"

perf() { # port passes over the names
  taskset -c 3-6 dnsperf -s 127.0.0.1 -p "$1" -d "$TMP/queries" -n "$2" -c 4 -q 200 -t 2 2>&1 |
    awk '/Queries sent:/ {s=$3} /Queries lost:/ {l=$3} /Queries per second:/ {q=$4} END {printf "qps %s sent %s lost %s\n", q, s, l}'
}
warm() { taskset -c 3-6 dnsperf -s 127.0.0.1 -p "$1" -d "$TMP/queries" -n 1 -q 200 >/dev/null 2>&1; }

warm "$MASQ"; warm "$OURS"; warm "$FAKE"
echo "dnsmasq cache:  $(perf "$MASQ" "$PASSES")"
echo "engine cache:   $(perf "$OURS" "$PASSES")"
echo "engine fake-ip: $(perf "$FAKE" "$PASSES")"

"$BIN" memory 100000
