#!/usr/bin/env bash
# Times a cold CI run the same way each time: a fresh clone of the current
# commit, pinned to the first N cores (default 2), with an empty ccache, then
# `.ci/run` in it. Prints the time of each phase (set-up, ASan/UBSan build,
# ASan tests, TSan build, TSan tests) and the whole.
#
#   scripts/time-ci.sh [--cores N] [--first K] [--warm] [--isolate] [--keep]
#                      [--out FILE]
#
# --first K pins to cores K..K+N-1 instead of 0..N-1.
# --isolate runs the clone in network and mount namespaces of its own, with
# a private /tmp, so that it can run beside another suite on the machine:
# the core's tests bind the per-user socket under /tmp and the core's DNS
# port on 127.0.0.1, which two suites in one namespace would fight over. It
# needs root and a work folder outside /tmp, and the namespace has no
# network: its set-up can only find what is installed already.
#
# --warm reuses the ccache of a previous timed run (the cache folder under
# the work folder is kept between runs of the same work folder), so a run
# after a build of the same commit in another folder shows the warm figure.
# ZARVO_TIME_DIR chooses the work folder (default /tmp/zarvo-time-ci).
set -euo pipefail
cores=2
first=0
isolate=""
warm=""
keep=""
out=""
while (($#)); do
  case "$1" in
    --cores) cores=$2; shift 2 ;;
    --first) first=$2; shift 2 ;;
    --warm) warm=1; shift ;;
    --isolate) isolate=1; shift ;;
    --keep) keep=1; shift ;;
    --out) out=$2; shift 2 ;;
    *) echo "usage: $0 [--cores N] [--first K] [--warm] [--isolate] [--keep] [--out FILE]" >&2; exit 2 ;;
  esac
done
repo=$(cd "$(dirname "$0")/.." && pwd)
work=${ZARVO_TIME_DIR:-/tmp/zarvo-time-ci}
mkdir -p "$work"
work=$(cd "$work" && pwd -P)
if [ -n "$isolate" ] && [[ $work == /tmp || $work == /tmp/* ]]; then
  echo "time-ci: --isolate mounts its own /tmp: set ZARVO_TIME_DIR outside /tmp" >&2
  exit 2
fi
# Tests run the core and other programs of the build as throwaway users; they
# load the build's shared libraries and read its files, so every folder
# above the clone must let other users pass.
d=$work
while [ "$d" != / ]; do
  if [ "$(( $(stat -c '%#a' "$d") & 1 ))" -eq 0 ]; then
    echo "time-ci: $d is closed to other users; choose a ZARVO_TIME_DIR that other users can reach" >&2
    exit 2
  fi
  d=$(dirname "$d")
done
cache="$work/ccache"
if [ -z "$warm" ]; then
  rm -rf "$cache"
fi
mkdir -p "$cache"
clone="$work/clone"
rm -rf "$clone"
git clone -q "$repo" "$clone"
git -C "$clone" checkout -q "$(git -C "$repo" rev-parse HEAD)"
last=$((first + cores - 1))
pin="$first-$last"
log="$work/run.log"
echo "time-ci: $(git -C "$clone" log -1 --format='%h %s' | cut -c1-72)"
echo "time-ci: cores $pin, ccache $([ -n "$warm" ] && echo warm || echo empty) at $cache"
begin=$SECONDS
status=0
# The set-up phase is timed here: .ci/run runs setup.sh before the tests.
wrap=()
if [ -n "$isolate" ]; then
  wrap=(unshare --mount --net)
fi
CCACHE_DIR="$cache" CI=true ISOLATE="$isolate" taskset -c "$pin" "${wrap[@]}" bash -c '
  if [ -n "$ISOLATE" ]; then
    ip link set lo up
    mount -t tmpfs tmpfs /tmp
    if [ -d "/run/user/$(id -u)" ]; then mount -t tmpfs tmpfs "/run/user/$(id -u)"; fi
  fi
  start=$SECONDS
  cd "$1"
  scripts/setup.sh --tests
  echo "phase: setup $((SECONDS - start))s"
  scripts/test.sh' _ "$clone" >"$log" 2>&1 || status=$?
total=$((SECONDS - begin))
{
  echo "commit: $(git -C "$clone" rev-parse --short HEAD)"
  echo "cores: $cores, $pin ($(taskset -c "$pin" nproc) seen by nproc)$([ -n "$isolate" ] && echo ", isolated")"
  echo "ccache: $([ -n "$warm" ] && echo warm || echo empty)"
  grep '^phase: ' "$log" || true
  grep '^all: ' "$log" || true
  echo "total: ${total}s, exit $status"
} | tee -a "${out:-/dev/null}"
if [ "$status" -ne 0 ]; then
  echo "time-ci: the run failed; its log is $log" >&2
fi
if [ -z "$keep" ]; then
  rm -rf "$clone"
fi
exit "$status"
