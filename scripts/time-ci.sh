#!/usr/bin/env bash
# Times a cold CI run the same way each time: a fresh clone of the current
# commit, pinned to the first N cores (default 2), with an empty ccache, then
# `.ci/run` in it. Prints the time of each phase (set-up, ASan/UBSan build,
# ASan tests, TSan build, TSan tests) and the whole.
#
#   scripts/time-ci.sh [--cores N] [--warm] [--keep] [--out FILE]
#
# --warm reuses the ccache of a previous timed run (the cache folder under
# the work folder is kept between runs of the same work folder), so a run
# after a build of the same commit in another folder shows the warm figure.
# ZARVO_TIME_DIR chooses the work folder (default /tmp/zarvo-time-ci).
set -euo pipefail
cores=2
warm=""
keep=""
out=""
while (($#)); do
  case "$1" in
    --cores) cores=$2; shift 2 ;;
    --warm) warm=1; shift ;;
    --keep) keep=1; shift ;;
    --out) out=$2; shift 2 ;;
    *) echo "usage: $0 [--cores N] [--warm] [--keep] [--out FILE]" >&2; exit 2 ;;
  esac
done
repo=$(cd "$(dirname "$0")/.." && pwd)
work=${ZARVO_TIME_DIR:-/tmp/zarvo-time-ci}
mkdir -p "$work"
cache="$work/ccache"
if [ -z "$warm" ]; then
  rm -rf "$cache"
fi
mkdir -p "$cache"
clone="$work/clone"
rm -rf "$clone"
git clone -q "$repo" "$clone"
git -C "$clone" checkout -q "$(git -C "$repo" rev-parse HEAD)"
last=$((cores - 1))
log="$work/run.log"
echo "time-ci: $(git -C "$clone" log -1 --format='%h %s' | cut -c1-72)"
echo "time-ci: cores 0-$last, ccache $([ -n "$warm" ] && echo warm || echo empty) at $cache"
begin=$SECONDS
status=0
# The set-up phase is timed here: .ci/run runs setup.sh before the tests.
CCACHE_DIR="$cache" CI=true taskset -c "0-$last" bash -c '
  start=$SECONDS
  cd "$1"
  scripts/setup.sh
  echo "phase: setup $((SECONDS - start))s"
  scripts/test.sh' _ "$clone" >"$log" 2>&1 || status=$?
total=$((SECONDS - begin))
{
  echo "commit: $(git -C "$clone" rev-parse --short HEAD)"
  echo "cores: $cores ($(taskset -c "0-$last" nproc) seen by nproc)"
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
