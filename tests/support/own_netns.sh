#!/bin/sh
# Runs a test binary in a network namespace of its own with only its
# loopback up: the fixed ports its in-process core opens (the DNS
# listener's 127.0.0.1:1053) are then its own, so ctest can run such
# binaries side by side. core-adapter/CMakeLists.txt uses it only where a
# namespace could be made when the build was configured.
#
# With --private-dirs first, the binary also gets a mount namespace of its
# own with an empty /tmp and /run/user (holding only its user's 0700
# runtime folder): the per-user socket of the cores it starts is then its
# own too.
private=
if [ "$1" = "--private-dirs" ]; then
  private=1
  shift
fi
if ! unshare --net true 2>/dev/null; then
  echo "own_netns.sh: no network namespace can be made here (the build was configured where one could); configure again to run these tests one after another" >&2
  exit 1
fi
if [ -z "$private" ]; then
  exec unshare --net sh -c 'ip link set lo up && exec "$0" "$@"' "$@"
fi
if ! unshare --net --mount true 2>/dev/null; then
  echo "own_netns.sh: no mount namespace can be made here for private /tmp and /run/user" >&2
  exit 1
fi
# unshare makes the new namespace's mounts private, so nothing below shows
# outside it.
exec unshare --net --mount sh -c '
  ip link set lo up || exit 1
  mount -t tmpfs -o mode=1777 tmpfs /tmp || exit 1
  if [ -d /run/user ]; then
    mount -t tmpfs -o mode=0755 tmpfs /run/user || exit 1
    uid=$(id -u)
    mkdir -m 0700 "/run/user/$uid" && chown "$uid:$(id -g)" "/run/user/$uid" || exit 1
    XDG_RUNTIME_DIR="/run/user/$uid"
    export XDG_RUNTIME_DIR
  fi
  exec "$0" "$@"' "$@"
