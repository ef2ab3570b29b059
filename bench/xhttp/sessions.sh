#!/bin/bash
# The XHTTP server's memory per idle packet-up session: our VLESS listener
# with `xhttp-config` (plain HTTP, hosted by bench/executor's driver on core
# 2), sessions.py on core 4 opening $N sessions (10,000 by default) and
# keeping them idle; the driver's VmRSS before and two seconds after the
# last session got its answer. Each row on a fresh driver:
#   h1    every session its own HTTP/1.1 connection (what a CDN or nginx in
#         front opens towards the origin)
#   h2c   the sessions as h2c streams, 250 to a connection
#   flow  h2c, and every session carried a VLESS request (seq 0) to a TCP
#         server that keeps the connection idle (bench/tun/flows.py)
# Goal: <= 16 KiB per session.
#
#   bench/xhttp/sessions.sh [bench build dir] [sessions]
set -eu
BUILD=$(realpath "${1:-build/bench}")
BIN=$BUILD/bin/zarvo-dezoravu
N=${2:-10000}
MIB=1
HERE=$(dirname "$(realpath "$0")")
. "$HERE/../stream-clients/common.sh"
UUID=6f1d2c3b-4a59-4e87-9c6d-5b4a39281706
rss() { awk '/^VmRSS/ {print $2}' "/proc/$SRV/status"; }

HOLD=$(port)
taskset -c 1 python3 "$HERE/../tun/flows.py" hold 127.0.0.1 "$HOLD" >"$TMP/hold.out" &
PIDS="$PIDS $!"
wait_port "$HOLD"

for ROW in h1 h2c flow; do
  P=$(port)
  serve "{name: vl-in, type: vless, listen: 127.0.0.1, port: $P, users: [{username: u, uuid: $UUID}], allow-insecure: true, xhttp-config: {path: /x}}" "$P"
  sleep 1
  BEFORE=$(rss)
  case $ROW in
    h1) ARGS="h1 $N $P /x/" ;;
    h2c) ARGS="h2c $N $P /x/" ;;
    flow) ARGS="h2c $N $P /x/ 127.0.0.1:$HOLD" ;;
  esac
  coproc SC { taskset -c 4 python3 "$HERE/sessions.py" $ARGS; }
  read -r LINE <&"${SC[0]}" || LINE=failed
  sleep 2
  AFTER=$(rss)
  echo "$ROW: $LINE, RSS $BEFORE -> $AFTER KiB, $(echo "$BEFORE $AFTER $N" | awk '{printf "%.2f", ($2 - $1) / $3}') KiB per session"
  kill "$SC_PID" 2>/dev/null || true
  wait "$SC_PID" 2>/dev/null || true
  unserve
done
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
