#!/usr/bin/env bash
# The bridge benchmark (not in CI): app/zarvo with the benchmark bundle
# under Xvfb, then the direct client against the same core.
# Usage: bench/desktop_bridge/run.sh <build dir with app/zarvo and
# bin/zarvo-dezoravu> <desktop_bridge_direct binary>
# Run it in namespaces of its own (tests/support/own_netns.sh --private-dirs).
set -euo pipefail
build=$1
direct=$2
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/zarvo-bridge-bench-XXXXXX")
root=$work/root
mkdir -p "$root/app" "$root/core" "$root/Bundle" "$work/home"
cp "$build/app/zarvo" "$build/app/"zarvo-tray-*.png "$root/app/"
: >"$root/zarvo"
cp "$build/bin/zarvo-dezoravu" "$root/core/"
cp "$here/bundle/"* "$root/Bundle/"
export HOME=$work/home XDG_CONFIG_HOME=$work/xdg-config XDG_DATA_HOME=$work/xdg-data NO_AT_BRIDGE=1 GDK_BACKEND=x11
log=$root/config/S-1-22-1-$(id -u)/core/logs/startup.log
exec 3>"$work/display"
Xvfb -displayfd 3 -screen 0 2560x1440x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
until [ -s "$work/display" ]; do sleep 0.1; done
export DISPLAY=:$(cat "$work/display")
bus=$(dbus-daemon --session --fork --print-address=1 --print-pid=1 --nopidfile)
export DBUS_SESSION_BUS_ADDRESS=$(echo "$bus" | head -1)
"$root/app/zarvo" >"$work/host.log" 2>&1 &
host=$!
end=$((SECONDS + 300))
until grep -q "BENCH done\|BENCH failed" "$log" 2>/dev/null; do
  [ $SECONDS -ge $end ] && { echo "bench: no result" >&2; break; }
  sleep 0.5
done
grep "BENCH" "$log" | sed 's/^\[warning\] BENCH //'
"$direct" 1000 16 10
"$root/app/zarvo" --shutdown || true
kill "$xvfb" "$(echo "$bus" | sed -n 2p)" 2>/dev/null || true
pkill -f "$root/core/[z]arvo-dezoravu" || true
rm -rf "$work"
