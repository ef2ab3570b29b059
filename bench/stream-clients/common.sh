# What the stream-client and XHTTP runs share (sourced after they set BUILD,
# MIB and BIN): the plugin runs' helpers (nginx, core_start/core_stop,
# ours()), and serve/unserve hosting one of our listeners in
# bench/executor's driver on core 2 (every flow DIRECT).
. "$(dirname "$0")/../ss-plugins/obfs_common.sh"
DRIVER=$BUILD/bin/executor_driver
mkdir -p "$TMP/home"

ratio() { echo "$1 $2" | awk '{printf "%.2f", $1 / $2}'; }

# The listener $1 (a flow-style entry); waits for TCP port $2, or, when $2
# is empty (a UDP-only listener), for the driver's listening line.
serve() {
  printf 'mode: rule\nlog-level: error\nlisteners:\n  - %s\nrules:\n  - MATCH,DIRECT\n' "$1" >"$TMP/server.yaml"
  taskset -c 2 "$DRIVER" "$TMP/server.yaml" "$TMP/home" >"$TMP/driver.out" 2>&1 &
  SRV=$!
  PIDS="$PIDS $SRV"
  if [ -n "$2" ]; then
    wait_port "$2"
  else
    for _ in $(seq 300); do
      ! grep -q 'listening at' "$TMP/driver.out" || break
      sleep 0.1
    done
  fi
}
unserve() {
  kill "$SRV"
  wait "$SRV" 2>/dev/null || true
}
