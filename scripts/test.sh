#!/usr/bin/env bash
# Builds everything under AddressSanitizer and UndefinedBehaviorSanitizer and
# runs the whole test suite; then builds the tests of the concurrency
# packages under ThreadSanitizer and runs them. Arguments go to the first
# ctest run.
set -euo pipefail
cd "$(dirname "$0")/.."
# The tests' packages (peers, cross and fuzzing compilers); quick once there.
scripts/setup.sh --tests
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
# The tests run in network and mount namespaces of their own wherever those
# can be made (as root, as CI runs): only loopback is up there, so no test
# reaches a network it did not make, whatever address it dials, and the
# mounts of the namespaces the tests make (ip netns) end with the run.
# Elsewhere they run in the machine's namespaces.
isolated=()
if unshare --net --mount true 2>/dev/null; then
  isolated=(unshare --net --mount sh -c 'ip link set lo up && exec "$@"' sh)
fi

# ThreadSanitizer: only the packages whose tests touch one object from
# several threads or I/O loops (closes and cancels from another thread,
# concurrent maps and caches, executors), and those whose TSan run found a
# race that was mended. Each entry says which test or race keeps it here; a
# package whose tests stay on one executor, or only hand work to another
# thread and wait, is left to the ASan run. Only the listed test binaries are
# built (core_adapter_test also builds the core program, which its socket
# tests start). Reports from inside GCC 12's atomic shared_ptr are suppressed
# (scripts/tsan.supp).
tsan_tests=(
  engine_common_async                 # contexts cancelled and waits woken from other threads; Mutex across four loops and plain threads; a runtime ending while other threads still post to its loop
  engine_common_net                   # Close from another thread ends a pending read or accept; found the AsioStream error and accept-versus-close races
  engine_common_net_deadline          # pipes and late reads across two loops; Close wakes a reader and a writer on the other loop
  engine_common_net_packet            # thread-safe writes and reads on one socket from four loops; writes hop to the socket's loop
  engine_common_xsync                 # the concurrent map: eight threads insert, grow, range, delete and race for one supplier
  engine_common_singleflight          # callers on several threads share one run; Forget while it runs
  engine_common_observable            # senders, receivers and subscribers on separate threads; close releases blocked senders
  engine_common_pool                  # blocks taken on one thread and returned on another
  engine_component_nat                # concurrent creators of one NAT key make one sender
  engine_component_geodata            # concurrent requests share one build; a download from an I/O thread
  engine_component_mmdb               # lookups on several threads while the opener is re-armed
  engine_component_profile_cachefile  # concurrent writers while the LMDB file grows
  core_adapter_rulescript:queue_test.cpp
                                      # the script budget's queue and run slot shared by four request threads
  engine_component_resource           # file watch and pull loop on the engine runtime while the test updates and closes
  engine_rules_provider:provider_test.cpp,refresh_test.cpp
                                      # matches on a thread while the provider swaps its strategy
  engine_adapter_provider             # health checks spawned on the engine runtime while updates replace the list
  engine_transport_mkcp:interop_test.cpp,live_test.cpp
                                      # Read, Write and Close on test threads against the flush task and the listener's reader on another loop
  engine_transport_mekya              # loop_test: a client's sessions, round tripper and queues shared by its send loop, request tasks and mKCP's tasks on the runtime's loops; the server's sessions fed by HTTP handlers on other loops
  engine_adapter_outboundgroup:stress_test.cpp
                                      # the stress test: dials, retires, selections and checks of one group from four threads
  engine_adapter_outbound:wireguard_test.cpp,zerotier_test.cpp,overlaynodes_test.cpp
                                      # flows from two loops through one WireGuard tunnel: its start, the device's packet and timer threads and the bind's reader on one device; ZeroTier node callbacks, flows and the configuration task on five threads; overlay nodes: the EasyTier supervising thread and the Tailscale state watcher against waiting flows and Close from the test thread
  engine_transport_openvpn:crypto_test.cpp,transport_test.cpp
                                      # one OpenVPN data-channel key used by the sending and the receiving loop at once; a session's writers on another loop while its watcher renegotiates and its flusher acknowledges
  engine_tunnel:match_test.cpp,providers_test.cpp,retry_test.cpp,road_test.cpp,udp_test.cpp
                                      # flows over two loops, UDP bursts from two threads, mode switches retiring live flows
  engine_tunnel_statistic             # a UDP release raised on another thread while a waiter waits
  engine_dns:dhcp_client_test.cpp,doh_h2_test.cpp,doh_test.cpp,doq_test.cpp,resolver_test.cpp,server_test.cpp,system_client_test.cpp,unbound_test.cpp
                                      # DoH connections and sessions shared by queries of other threads; cancels and DHCP answers from threads
  engine_ntp:service_test.cpp
                                      # the service loop on the engine runtime moves the offset the test reads; the SNTP stand-in is a thread
  engine_listener_shell               # the accept loop on the engine runtime closed from the test thread (the accept-versus-close race)
  engine_listener                     # the manager starts, restarts and stops listeners while their accept loops run; UDP replies from two other loops while a listener closes
  engine_listener_http                # flows handed to the tunnel in spawned tasks (found the hand-over race); origin threads
  engine_listener_inner               # an answer thread feeds the inner UDP queue a coroutine reads
  engine_listener_mixed               # every protocol on one port; flows on engine threads, close from the test
  engine_listener_socks               # found the accept-versus-close race; UDP relay with flows on engine threads
  engine_listener_tproxy              # redirect and transparent listeners on the engine runtime, dig from another thread
  engine_listener_sing                # replies of a datagram session race its end from two threads (the clean-up order)
  lib_netstack:tunnel_test.cpp
                                      # the tunnel-side stack: two pump threads feed it while dials and accepted flows run on two loops
  engine_listener_servershell         # listeners of several addresses served on the engine runtime, closed from the test
  engine_listener_camouflage          # handshakes on the accepted connections' loops, faults among them, the listener closed from the test
  engine_listener_reality             # REALITY handshakes and cover-site relays on engine threads while the test closes the listener
  lib_shadowsocks:interop_test.cpp,interrupted_read_test.cpp,roundtrip_test.cpp
                                      # UDP session tables read and swept while datagrams arrive; services on the test runtime
  lib_uot                             # writers on two loops share one stream, written on its own loop
  lib_netstack:stack_ns_test.cpp
                                      # the stacks read their adapter on a thread of their own while flows run on the runtime and the test closes it; the userspace stack's flow table is shared by the reader and the executors
  engine_listener_sing_tun             # TunNs.FlowsReachTheTunnelWithTheirEnds: the stacks call the flow handler from their reading thread while flows run on the runtime, for the system and userspace stacks
  core_adapter_services               # two sweeps on two threads: a newer claim cancels the older sweep, the checker gate and one exit query per node are shared
  engine_config:parse_test.cpp
                                      # two threads parse at once (the engine switches a parse sets)
  engine_hub_executor                 # providers start together on engine threads; traffic through the applied mixed port
  core_adapter:connections_process_test.cpp,dns_listener_load_test.cpp,dns_process_test.cpp,entry_process_test.cpp,entry_socket_test.cpp,running_ops_test.cpp,settings_kill_test.cpp,start_engine_test.cpp
                                      # core.start and core.stop in process: stop on the test thread closes flows on engine threads
  core_adapter_logs:log_core_test.cpp,log_file_test.cpp
                                      # appenders on six threads, the log pump's thread, two writers on one folder
  core_adapter_runtime:elevation_test.cpp,start_dns_listener_test.cpp,start_ports_test.cpp,start_providers_test.cpp,tun_switch_test.cpp
                                      # engine and core threads wait for one provider load; proxy index readers during rebuilds
  core_adapter_diagnosis              # steps recorded from many threads; jobs ending on their own threads while polled and started
  core_adapter_presetrules            # a preset's content swapped while four threads match and count
  core_adapter_preview                # the preview dialer closed on one thread while dials register on the engine's; lookups and races collecting replies from tasks on other loops
  core_adapter_reload                 # hot reload, rules refresh and node renaming on a core object while downloads through its mixed port run on the engine's threads
  core_adapter_snapshot:request_history_test.cpp,snapshot_running_test.cpp
                                      # the flow walk while flows join and close on another thread; the request history scanned and paged meanwhile
  engine_listener_sing_shadowsocks    # UDP sessions of the handler answered from another loop; servers closed from the test
  engine_transport_vmess:h2_test.cpp,tls_test.cpp,websocket_interop_test.cpp,websocket_test.cpp
                                      # the WebSocket early-data connection's first write races a Close from another thread while a reader waits
  engine_transport_gun:dial_test.cpp,gun_test.cpp,interop_test.cpp
                                      # the pool dialled and its streams closed from four threads; deadline timers close streams
  engine_transport_ssr_obfs           # the reader flushes held data (random_head, the TLS ticket finish) on one loop while a writer writes on another
  engine_listener_sing_trojan:server_test.cpp
                                      # UDP association replies written back from another loop while the association reads
  engine_transport_simple_obfs:conn_test.cpp
                                      # both halves closed from the test thread while a reader and a writer each run on their loop
  engine_transport_v2ray_plugin:mux_test.cpp
                                      # the mux closed from the test thread while its reader adopts session ids its writer reads
  engine_transport_sudoku:interop_test.cpp,kip_test.cpp
                                      # the replay guard: four threads check nonces of shared and fresh users at once
  engine_transport_sudoku_multiplex   # sessions on two loops; a stream closed from the test thread wakes its reader on another loop
  engine_transport_sudoku_muxdial     # ten dials on two loops share one creation; maintenance replaces a session on its own loop; Close from the test thread
  engine_listener_sing_sudoku         # UDP-over-TCP replies written back from another loop; multiplexed streams served on the session's loop; servers closed from the test
  engine_transport_sudoku_tunnel      # split connections: pull and push tasks on one loop, the caller and the echo server on the other; prepared-connection pools filled and taken across loops
  engine_listener_sing_vmess          # datagram replies written back from another loop onto the session's stream; servers closed from the test
  engine_transport_smux:session_test.cpp
                                      # a session on one loop, its streams opened, written and read from another
  engine_transport_kcptun:client_test.cpp,interop_test.cpp
                                      # our server on one loop, the client pool and its sessions on another
  engine_transport_vmess_mux          # Mux.Cool sessions: inner flows on the runtime's threads write through one session lock while the reader demultiplexes
  lib_quic_io                         # a QUIC client on one loop and its server on another; the client's calls hop to its loop and back; a server spreading its connections over both loops on a plain and on a wrapped socket, and early ones in the middle of their handshakes
  lib_h3                              # the round-tripper's connection cache used from the test thread and the QUIC connections' loops; server connections moved off the socket's loop after their handshakes, GOAWAY from the test thread
  engine_component_http:h3_test.cpp   # HTTP/3 round tripper: cancels and body closes from other threads posted to the exchange's loop; client and server on two loops; server connections moved to the other loop after their handshakes
  engine_transport_tuic_common:quic_test.cpp  # DialQuic: sockets opened on one loop, the server on another, counters read by the test thread
  engine_transport_tuic:tuic_test.cpp  # TUIC client and server on two loops, the server's connections spread over both; four threads race one client's first dial
  engine_transport_shadowquic:lock_order_test.cpp  # one association written from both loops while payloads arrive from a thread and the connection, closed from a third thread
  engine_transport_xhttp:loop_test.cpp  # every mode over HTTP/1.1, h2c and HTTP/3: the client and its reuse manager on the test loops, the handler, sessions and upload queues on the server loop
  engine_transport_snell:pool_test.cpp,session_test.cpp,v4_test.cpp,v6_test.cpp
                                      # a pooled Snell session closed from four threads while its owner ends the write side
  engine_listener_sing_vless          # datagram replies of Mux.Cool and plain-UDP sessions written back from tunnel threads onto the stream's loop
  engine_transport_vless_vision       # both directions of one Vision stream share the filter state; the stream beneath lives on the test runtime's loop
  engine_transport_vless_encryption   # one server's ticket store: handshakes on both test loops while another thread sweeps it
  engine_listener_sing_snell          # UDP session replies written from another thread; servers closed from the test
  engine_transport_anytls:client_test.cpp,pipe_test.cpp,session_test.cpp
                                      # AnyTLS streams written and read from another loop than their carrier's; the pool's cleanup on a loop of its own
  engine_listener_sing_anytls         # UDP replies written back from another loop onto AnyTLS streams; servers closed from the test
  engine_transport_mieru:session_test.cpp,packet_test.cpp
                                      # mieru sessions read and written from the test runtime's other loop while their underlay's reader and writer run on the connection's
  engine_transport_yamux:session_test.cpp
                                      # streams of one session read and written from the test runtime's other loop while its reader and writer run on the connection's
  engine_transport_singmux:mux_test.cpp
                                      # one multiplex client shared by flows on both loops of the test runtime; sessions offered under its lock, streams used off their carrier's loop
  core_adapter_dns:dns_log_test.cpp,entry_dns_test.cpp,entry_resolution_test.cpp,entry_resolver_test.cpp,entry_retry_test.cpp
                                      # the entry resolver's parallel collect and single flight run on the test runtime's loops while the test thread waits on them; records of a scope appended from four threads while the scope is swapped
  engine_transport_shadowtls:client_hello_test.cpp,e2e_test.cpp,records_test.cpp
                                      # the server's copy tasks report into one queue from the loops of both ends; client and server on two loops
  engine_adapter_outbound:http_test.cpp,mieru_test.cpp,outbound_test.cpp,socks5_test.cpp,ssh_test.cpp,vmess_test.cpp
                                      # SSH flows share one connection whose reader and writer run on the stream's loop; channels read, written and closed from the test's loop
  engine_transport_tlsmirror          # relay workers, record writers and the hidden connection's readers and writers meet in its queues and events; server and client ends on the test runtime's two loops
  engine_transport_jls                # the handshake listener's tasks report outcomes from the runtime's loops; a limited relay end closed from the test while a write waits
  lib_tls_restls                      # Restls servers and clients on the test runtime's loops while the test thread waits on them; a stream written by one task while another reads it
  engine_transport_restls             # the engine's layer over library connections on the test runtime's loops, driven from the test thread
  core_adapter_system_mitm            # the owner lease's watcher thread stops a proxy and clears the core's reference while commands run; the request recorder written from four threads
  core_adapter_system                 # the traffic sampler's thread waits on its clock and stop signal while the test moves the clock and closes the signal
  core_adapter_subscription:script_lookup_test.cpp
                                      # script workers post answers and free slots on threads of their own while lookups wait on the test runtime's loops
  core_adapter_system_updater         # updates.progress read on the test's thread while a download on another thread writes it; fills on an engine loop, writes on the caller's thread
  apps_windows:routing_test.cpp       # the desktop exit takes the exit gate while a state-changing call runs on another thread; two callers that find no core start one
  apps_windows_web                    # an invoke worker's time-out races the UI thread's answer of the same editor and portal job
  # Their tests share state across threads too; each joins the list once a
  # run of its binary under the tsan preset has come out clean:
  # engine_common_singledo              # Reset while a Do runs on another thread
  # engine_common_once                  # ten threads on one OnceValue; a Latch releases a thread and a coroutine
  # engine_common_atomic                # a reader and two writers on one TypedValue
  # engine_common_arc                   # four threads get and set on one ARC cache
  # engine_common_lru                   # eight threads GetOrStore on one LRU cache
  # engine_common_queue                 # four threads put, pop and copy on one queue
  # engine_common_callback              # two threads close one connection; the hook runs once
  # engine_common_regex                 # one compiled pattern matched from eight threads
  # engine_log                          # four writers and two subscriber threads on one logger; a blocked writer waits for a reader
  # engine_constant_path                # four readers of the remembered geodata file name while the file is renamed
  # engine_component_fakeip             # four threads take addresses from one pool
  # engine_component_resolver           # a producer thread wakes a coroutine waiting on the event queue
  # engine_component_sniffer            # Send, Close and DoSniff on three threads; flows of two loops through one tunnel
  # engine_rules_logic                  # eight threads ask one rule for its payload, normalised once
  # engine_rules_wrapper                # hit and miss counts from threads owning and sharing shards while a reader sums
  # engine_adapter_provider_override    # one compiled override expression applied from four threads
  # tests_tunnel                        # curl, socat and dig flows over two loops through one tunnel, manager and NAT table
)
# An entry "<package>:<file>,<file>" builds that package's test binary from
# the files named (the ones whose tests share state across threads; the
# others run under ASan only); a bare package name builds all its tests.
tsan_names=("${tsan_tests[@]%%:*}")
tsan_files=()
for entry in "${tsan_tests[@]}"; do
  if [[ $entry == *:* ]]; then
    tsan_files+=("$entry")
  fi
done
cmake --preset tsan -DZARVO_TSAN_TEST_FILES="$(IFS=';'; echo "${tsan_files[*]}")" >/dev/null
# The ThreadSanitizer build runs beside the ASan tests at the lowest CPU and
# I/O priority. The tests spend much of their time waiting on peers, sockets
# and timers (on two cores they leave about half the CPU idle); the build
# takes only what they leave, so they keep their pace and the cores stay
# busy. Its output is shown once the ASan run is over; the tsan-build phase
# is what is left of the build after it. The build has a process group of
# its own (job control, not a new session, so the priority counts against
# the tests), ended with the script.
# After a failed run: each failed test's assertion lines and sanitizer
# headlines, last in the output, where a log cut to its head and tail
# still shows them (ctest prints a failing test's output where it ended).
failures() {
  local file="$1/Testing/Temporary/LastTest.log" name
  [ -f "$1/Testing/Temporary/LastTestsFailed.log" ] || return 0
  echo "---- why the failed tests failed ----"
  while IFS=: read -r _ name; do
    echo "== $name"
    awk -v name="$name" '
      /^[0-9]+\/[0-9]+ Testing: / { inside = ($3 == name) }
      inside && (/: Failure$/ || /^==[0-9]+==ERROR/ || /^WARNING: ThreadSanitizer/ || /runtime error:/) { left = 8 }
      inside && (/: FAIL / || /^FAIL /) { print; next }
      inside && left > 0 { print; left--; next }
      inside && /^\[  FAILED  \]/ { print }
    ' "$file" | head -n 120
  done <"$1/Testing/Temporary/LastTestsFailed.log"
}
log=$(mktemp)
tsan_log=$(mktemp)
idle=(nice -n 19)
if command -v ionice >/dev/null; then idle+=(ionice -c 3); fi
set -m
"${idle[@]}" cmake --build --preset tsan -j "$jobs" --target "${tsan_names[@]/%/_test}" >"$tsan_log" 2>&1 &
tsan_build=$!
set +m
trap 'kill -- -"$tsan_build" 2>/dev/null || true; rm -f "$log" "$tsan_log"' EXIT
"${isolated[@]}" ctest --preset test -j "$jobs" "$@" | tee "$log" || { status=$?; failures build/test; exit "$status"; }
phase asan-tests
tsan_status=0
wait "$tsan_build" || tsan_status=$?
cat "$tsan_log"
if [ "$tsan_status" -ne 0 ]; then exit "$tsan_status"; fi
phase tsan-build
# A sharded binary's tests are <name>/<i> (cmake/zarvo.cmake, TEST_SHARDS).
regex="^($(IFS='|'; echo "${tsan_names[*]}"))(/[0-9]+)?\$"
"${isolated[@]}" ctest --preset tsan -j "$jobs" --no-tests=error -R "$regex" | tee -a "$log" || { status=$?; failures build/tsan; exit "$status"; }
phase tsan-tests

# One closing line for both runs (each ctest above ends with its own).
passed=$(sed -n 's/.* tests failed out of \([0-9]*\)$/\1/p' "$log" | awk '{s += $1} END {print s + 0}')
echo "all: $passed passed, 0 failed"
