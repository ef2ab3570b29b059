#!/usr/bin/env bash
# Builds everything under AddressSanitizer and UndefinedBehaviorSanitizer and
# runs the whole test suite; then builds the tests of the concurrency
# packages under ThreadSanitizer and runs them. Arguments go to the first
# ctest run.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
# Each phase ends with one "phase: <name> <seconds>s" line (scripts/time-ci.sh
# reads them).
start=$SECONDS
phase() {
  echo "phase: $1 $((SECONDS - start))s"
  start=$SECONDS
}
cmake --preset test >/dev/null
cmake --build --preset test -j "$jobs"
phase asan-build
log=$(mktemp)
trap 'rm -f "$log"' EXIT
ctest --preset test -j "$jobs" "$@" | tee "$log"
phase asan-tests

# ThreadSanitizer: only the packages whose tests exercise threads sharing
# state (executors, contexts, connections closed from other threads, the
# concurrent map, coalesced calls, observers, buffer and connection pools,
# the dialer's family race, the geodata caches and database openers, the UDP
# road and NAT table, groups and providers, the DNS resolver and server, the
# cache file and the fetcher). Only their test binaries are built. Reports
# from inside GCC 12's atomic shared_ptr are suppressed (scripts/tsan.supp).
tsan_tests=(
  engine_common_async
  engine_common_net
  engine_common_net_deadline
  engine_common_net_packet
  engine_common_xsync
  engine_common_singleflight
  engine_common_observable
  engine_common_pool
  engine_component_pool
  engine_component_dialer
  engine_tunnel
  engine_tunnel_statistic
  engine_component_nat
  engine_adapter
  engine_adapter_outboundgroup
  engine_adapter_provider
  engine_component_geodata
  engine_component_mmdb
  engine_dns
  engine_component_profile_cachefile
  engine_component_resource
  engine_rules_provider
  engine_ntp
  engine_component_updater
  engine_adapter_inbound
  engine_listener
  engine_listener_http
  engine_listener_inner
  engine_hub_executor
  engine_listener_mixed
  engine_listener_socks
  engine_listener_tproxy
  engine_config
  core_adapter
  core_adapter_logs
  core_adapter_runtime
  core_adapter_snapshot
)
cmake --preset tsan >/dev/null
cmake --build --preset tsan -j "$jobs" --target "${tsan_tests[@]/%/_test}"
phase tsan-build
regex="^($(IFS='|'; echo "${tsan_tests[*]}"))\$"
ctest --preset tsan -j "$jobs" --no-tests=error -R "$regex" | tee -a "$log"
phase tsan-tests

# One closing line for both runs (each ctest above ends with its own).
passed=$(sed -n 's/.* tests failed out of \([0-9]*\)$/\1/p' "$log" | awk '{s += $1} END {print s + 0}')
echo "all: $passed passed, 0 failed"
