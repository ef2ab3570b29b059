# What the plugin throughput runs share (sourced by obfs_run.sh and
# v2rayplugin_run.sh after they set MIB and BIN): nginx and the helpers of
# bench/shadowsocks/common.sh, and ours() timing one download through the
# core started on a profile whose only node is $1 (a flow-style proxy entry).
. "$(dirname "$0")/../shadowsocks/common.sh"
mkdir -p "$TMP/data"

# core_start starts the core on core 3 with the node $1 behind its mixed
# port $MIXED; core_stop stops it.
core_start() {
  MIXED=$(port)
  DNS=$(port)
  rm -f "$TMP/in"
  mkfifo "$TMP/in"
  taskset -c 3 "$BIN" --stdio --data-dir "$TMP/data" <"$TMP/in" >"$TMP/core.out" 2>"$TMP/core.err" &
  CORE=$!
  exec 3>"$TMP/in"
  PROFILE="proxies: [$1]\\nrules: [\\\"MATCH,S\\\"]"
  printf '%s\n' "{\"id\":1,\"method\":\"settings.set\",\"payload\":{\"patch\":{\"dns\":{\"listen\":\"127.0.0.1:$DNS\"}}}}" >&3
  printf '%s\n' "{\"id\":2,\"method\":\"core.start\",\"payload\":{\"config\":\"$PROFILE\",\"port\":$MIXED}}" >&3
  wait_port "$MIXED"
}
core_stop() {
  printf '%s\n' '{"id":3,"method":"core.stop"}' >&3
  exec 3>&-
  wait $CORE 2>/dev/null || true
}

ours() {
  core_start "$1"
  T0=$(ticks $CORE)
  OURS=$(speed "$MIXED")
  OUR_CPU=$(per_gib $(($(ticks $CORE) - T0)))
  core_stop
}
