#!/usr/bin/env bash
# mKCP download throughput: our client (kcp_forward) beside v2ray's own
# freedom+kcp client, both toward one v2ray kcp inbound that forwards to
# nginx; seed off and on, clean and with a seeded 2 % loss relay in front of
# the server. Each process pinned to a core of its own.
#
#   bench/v2transport/kcp_run.sh [kcp_forward binary] [MiB]
set -euo pipefail
FWD=${1:-build/bench/bin/kcp_forward}
MIB=${2:-1024}
UP=100
DOWN=100
# The scratch folder, free ports, CPU ticks and nginx serving $MIB MiB as
# /big on core 1 are the Shadowsocks runs' (their common part).
# shellcheck source=../shadowsocks/common.sh
source "$(dirname "$0")/../shadowsocks/common.sh"
kcp() { echo "{\"network\":\"kcp\",\"kcpSettings\":{\"uplinkCapacity\":$UP,\"downlinkCapacity\":$DOWN,\"header\":{\"type\":\"none\"}${1:+,\"seed\":\"$1\"}}}"; }

# Downloads /big through the TCP port $1 while process $2 is the client;
# prints MiB/s and the client's CPU seconds per GiB.
measure() {
  local t0 c0 t1 c1
  c0=$(ticks "$2")
  t0=$(date +%s.%N)
  taskset -c 4 curl -s -o /dev/null --max-time 1800 "http://127.0.0.1:$1/big"
  t1=$(date +%s.%N)
  c1=$(ticks "$2")
  echo "$(awk -v a="$t0" -v b="$t1" -v mib="$MIB" 'BEGIN {printf "%.1f", mib / (b - a)}') $(per_gib $((c1 - c0)))"
}

printf '| seed | loss | v2ray client MiB/s | ours MiB/s | ratio | v2ray CPU s/GiB | ours CPU s/GiB |\n|---|---|---|---|---|---|---|\n'
for SEED in "" "bench-seed"; do
  SRV=$(port)
  cat >"$TMP/server.json" <<EOF2
{"log":{"loglevel":"warning"},"inbounds":[{"listen":"127.0.0.1","port":$SRV,"protocol":"dokodemo-door",
 "settings":{"address":"127.0.0.1","port":$WEB,"network":"tcp"},"streamSettings":$(kcp "$SEED")}],
 "outbounds":[{"protocol":"freedom"}]}
EOF2
  taskset -c 2 v2ray -config "$TMP/server.json" >"$TMP/server.log" 2>&1 &
  SPID=$!
  PIDS="$PIDS $SPID"
  # A UDP port cannot be probed: wait for v2ray to report that it started.
  for _ in $(seq 300); do grep -q " started" "$TMP/server.log" && break; sleep 0.1; done
  for LOSS in 0 2; do
    TARGET=$SRV
    LPID=""
    if [ "$LOSS" != 0 ]; then
      TARGET=$(port)
      taskset -c 5 "$FWD" lossy "$TARGET" "$SRV" "$LOSS" &
      LPID=$!
      PIDS="$PIDS $LPID"
    fi
    CP=$(port)
    cat >"$TMP/client.json" <<EOF2
{"log":{"loglevel":"warning"},"inbounds":[{"listen":"127.0.0.1","port":$CP,"protocol":"dokodemo-door",
 "settings":{"address":"127.0.0.1","port":$WEB,"network":"tcp"}}],
 "outbounds":[{"protocol":"freedom","settings":{"redirect":"127.0.0.1:$TARGET"},"streamSettings":$(kcp "$SEED")}]}
EOF2
    taskset -c 3 v2ray -config "$TMP/client.json" >"$TMP/client.log" 2>&1 &
    VPID=$!
    wait_port "$CP"
    read -r V_RATE V_CPU <<<"$(measure "$CP" "$VPID")"
    kill "$VPID"
    OP=$(port)
    taskset -c 3 "$FWD" client "$OP" "$TARGET" none "$SEED" "$UP" "$DOWN" &
    OPID=$!
    wait_port "$OP"
    read -r O_RATE O_CPU <<<"$(measure "$OP" "$OPID")"
    kill "$OPID"
    [ -n "$LPID" ] && kill "$LPID"
    RATIO=$(awk -v a="$O_RATE" -v b="$V_RATE" 'BEGIN {printf "%.2f", a / b}')
    printf '| %s | %s %% | %s | %s | %s | %s | %s |\n' "${SEED:-off}" "$LOSS" "$V_RATE" "$O_RATE" "$RATIO" "$V_CPU" "$O_CPU"
  done
  kill "$SPID"
done
