#!/bin/sh
# Runs a test binary in a network namespace of its own with only its
# loopback up: the fixed ports its in-process core opens (the DNS
# listener's 127.0.0.1:1053) are then its own, so ctest can run such
# binaries side by side. core-adapter/CMakeLists.txt uses it only where a
# namespace could be made when the build was configured.
if ! unshare --net true 2>/dev/null; then
  echo "own_netns.sh: no network namespace can be made here (the build was configured where one could); configure again to run these tests one after another" >&2
  exit 1
fi
exec unshare --net sh -c 'ip link set lo up && exec "$0" "$@"' "$@"
