#!/bin/sh
# One run of the Snell pair benchmark (row b): a download (1 GiB by default)
# from nginx through our core (a node behind its mixed port) and our server
# (a `listeners:` entry, every flow DIRECT, hosted by bench/executor's
# driver), once per pair and round, interleaved: Shadowsocks aes-128-gcm
# (the reference), Snell version 4, Snell version 6 in the default mode.
# nginx on core 1, the server on core 2, the core on core 3, curl on core 4.
# Prints MiB/s per pair, the ratio to the Shadowsocks pair of the same round,
# and the CPU time per GiB of the client and of the server.
#
#   bench/snell-kcptun/snell_run.sh [core binary] [executor_driver binary] [size in MiB]
#   ROUNDS=n (default 2)
set -eu
BIN=$(realpath "${1:-build/bench/bin/zarvo-dezoravu}")
DRIVER=$(realpath "${2:-build/bench/bin/executor_driver}")
MIB=${3:-1024}
ROUNDS=${ROUNDS:-2}
PSK=zarvo-bench-snell-psk
. "$(dirname "$0")/../ss-plugins/obfs_common.sh"
mkdir -p "$TMP/home"

# Our server on core 2 with the listener $1 (a flow-style entry on port $SRV).
server() {
  printf 'mode: rule\nlog-level: error\nlisteners:\n  - %s\nrules:\n  - MATCH,DIRECT\n' "$1" >"$TMP/config.yaml"
  taskset -c 2 "$DRIVER" "$TMP/config.yaml" "$TMP/home" >"$TMP/driver.out" 2>&1 &
  DRV=$!
  wait_port "$SRV"
}

# One pair: the listener $2 and the node $3; prints one line named $1 and
# sets RATE.
pair() {
  server "$2"
  S0=$(ticks $DRV)
  ours "$3"
  SRV_CPU=$(per_gib $(($(ticks $DRV) - S0)))
  kill $DRV
  wait $DRV 2>/dev/null || true
  RATE=$OURS
  printf '%s %s MiB/s client %s CPU-s/GiB server %s CPU-s/GiB' "$1" "$OURS" "$OUR_CPU" "$SRV_CPU"
}

round=1
while [ "$round" -le "$ROUNDS" ]; do
  SRV=$(port)
  pair "round $round ss aes-128-gcm" \
    "{name: ss-in, type: shadowsocks, listen: 127.0.0.1, port: $SRV, cipher: aes-128-gcm, password: $PW, udp: false}" \
    "{name: S, type: ss, server: 127.0.0.1, port: $SRV, cipher: aes-128-gcm, password: $PW}"
  REF=$RATE
  echo
  for V in 4 6; do
    SRV=$(port)
    pair "round $round snell v$V" \
      "{name: snell-in, type: snell, listen: 127.0.0.1, port: $SRV, psk: $PSK, version: $V}" \
      "{name: S, type: snell, server: 127.0.0.1, port: $SRV, psk: $PSK, version: $V}"
    echo " ratio $(echo "$RATE $REF" | awk '{printf "%.2f", $1 / $2}')"
  done
  round=$((round + 1))
done
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
