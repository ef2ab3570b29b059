#!/bin/sh
# One run of the kcptun client benchmark (row a): a download (1 GiB by
# default) from nginx through kcptun-server in front of ss-server, once with
# ss-local over kcptun-client as the client and once with our core (an "ss"
# node with `plugin: kcptun`, crypt aes, mode fast, behind its mixed port).
# nginx on core 1, kcptun-server and ss-server on core 2, the client under
# test on core 3 (ss-local and kcptun-client share it), curl on core 4.
# Prints MiB/s per client, the ratio, and each client's CPU time per GiB.
#
#   bench/snell-kcptun/kcptun_run.sh [core binary] [size in MiB]
set -eu
BIN=$(realpath "${1:-build/bench/bin/zarvo-dezoravu}")
MIB=${2:-1024}
METHOD=aes-128-gcm
KEY=zarvo-bench-key
. "$(dirname "$0")/../ss-plugins/obfs_common.sh"

udp_port() { python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_udp() {
  python3 -c 'import socket, sys, time
for _ in range(300):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        s.bind(("127.0.0.1", int(sys.argv[1]))); s.close(); time.sleep(0.1)
    except OSError: sys.exit(0)
sys.exit(1)' "$1"
}

SS=$(port)
taskset -c 2 ss-server -s 127.0.0.1 -p "$SS" -m "$METHOD" -k "$PW" >/dev/null 2>&1 &
PIDS="$PIDS $!"
wait_port "$SS"
KCP=$(udp_port)
taskset -c 2 kcptun-server -t "127.0.0.1:$SS" -l "127.0.0.1:$KCP" --key "$KEY" --crypt aes --mode fast --quiet \
  >/dev/null 2>&1 &
PIDS="$PIDS $!"
wait_udp "$KCP"

KL=$(port)
taskset -c 3 kcptun-client -l "127.0.0.1:$KL" -r "127.0.0.1:$KCP" --key "$KEY" --crypt aes --mode fast --quiet \
  >/dev/null 2>&1 &
KLP=$!
wait_port "$KL"
LOCAL=$(port)
taskset -c 3 ss-local -s 127.0.0.1 -p "$KL" -l "$LOCAL" -m "$METHOD" -k "$PW" >/dev/null 2>&1 &
SLP=$!
wait_port "$LOCAL"
T0=$(($(ticks $SLP) + $(ticks $KLP)))
THEIRS=$(speed "$LOCAL")
THEIR_CPU=$(per_gib $(($(ticks $SLP) + $(ticks $KLP) - T0)))
kill $SLP $KLP
wait $SLP $KLP 2>/dev/null || true

ours "{name: S, type: ss, server: 127.0.0.1, port: $KCP, password: $PW, cipher: $METHOD, plugin: kcptun, plugin-opts: {key: $KEY, crypt: aes, mode: fast}}"
echo "kcptun aes fast ss-local+kcptun-client ${THEIRS} MiB/s ${THEIR_CPU} CPU-s/GiB ours ${OURS} MiB/s ${OUR_CPU} CPU-s/GiB" \
  "ratio $(echo "$OURS $THEIRS" | awk '{printf "%.2f", $1 / $2}')"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
