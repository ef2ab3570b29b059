# What the VMess and VLESS throughput runs share (sourced after
# bench/shadowsocks/common.sh, with BIN set): pinned processes, our core
# over a fifo with a profile, and the ratio of two speeds.
# Starts a process pinned to core $1 (the rest is the command); sets LAST.
start() {
  c=$1
  shift
  taskset -c "$c" "$@" >/dev/null 2>&1 &
  LAST=$!
  PIDS="$PIDS $LAST"
}
# Our core on core $1 over a fifo, started with profile $2; sets CORE, MIXED.
start_core() {
  MIXED=$(port)
  DNS=$(port)
  rm -f "$TMP/in"
  mkfifo "$TMP/in"
  taskset -c "$1" "$BIN" --stdio --data-dir "$TMP/data" <"$TMP/in" >"$TMP/core.out" 2>"$TMP/core.err" &
  CORE=$!
  PIDS="$PIDS $CORE"
  exec 3>"$TMP/in"
  printf '%s\n' "{\"id\":1,\"method\":\"settings.set\",\"payload\":{\"patch\":{\"dns\":{\"listen\":\"127.0.0.1:$DNS\"}}}}" >&3
  printf '%s\n' "{\"id\":2,\"method\":\"core.start\",\"payload\":{\"config\":\"$2\",\"port\":$MIXED}}" >&3
  wait_port "$MIXED"
}
stop_core() {
  printf '%s\n' '{"id":3,"method":"core.stop"}' >&3
  exec 3>&-
  wait $CORE 2>/dev/null || true
}
ratio() { echo "$1 $2" | awk '{printf "%.2f", $1 / $2}'; }
# Our servers: the `listeners:` of $TMP/config.yaml (every flow DIRECT)
# hosted by bench/executor's driver ($DRIVER) on core $1, waiting for port
# $2; sets DRV.
start_driver() {
  mkdir -p "$TMP/home"
  taskset -c "$1" "$DRIVER" "$TMP/config.yaml" "$TMP/home" >"$TMP/driver.out" 2>&1 &
  DRV=$!
  PIDS="$PIDS $DRV"
  wait_port "$2"
}
# One download through the SOCKS port $2, the CPU time of process $1;
# sets SPEED (MiB/s) and CPU (CPU-s/GiB).
measure() {
  T0=$(ticks "$1")
  SPEED=$(speed "$2")
  CPU=$(per_gib $(($(ticks "$1") - T0)))
}
