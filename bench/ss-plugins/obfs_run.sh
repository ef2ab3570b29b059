#!/bin/sh
# One run of the simple-obfs (tls) client benchmark: a download (1 GiB by
# default) from nginx through obfs-server in front of ss-server, once with
# ss-local over obfs-local as the client and once with our core (an "ss"
# node with `plugin: obfs`, mode tls, behind its mixed port). nginx on core
# 1, obfs-server and ss-server on core 2, the client under test on core 3
# (ss-local and obfs-local share it), curl on core 4. Prints MiB/s per
# client, the ratio, and each client's CPU time per GiB.
#
#   bench/ss-plugins/obfs_run.sh [core binary] [size in MiB]
set -eu
BIN=$(realpath "${1:-build/bench/bin/zarvo-dezoravu}")
MIB=${2:-1024}
METHOD=aes-128-gcm
. "$(dirname "$0")/obfs_common.sh"

SS=$(port)
taskset -c 2 ss-server -s 127.0.0.1 -p "$SS" -m "$METHOD" -k "$PW" >/dev/null 2>&1 &
PIDS="$PIDS $!"
wait_port "$SS"
OBFS=$(port)
taskset -c 2 obfs-server -s 127.0.0.1 -p "$OBFS" -r "127.0.0.1:$SS" --obfs tls >/dev/null 2>&1 &
PIDS="$PIDS $!"
wait_port "$OBFS"

OL=$(port)
taskset -c 3 obfs-local -s 127.0.0.1 -p "$OBFS" -b 127.0.0.1 -l "$OL" --obfs tls --obfs-host www.example.com \
  >/dev/null 2>&1 &
OLP=$!
wait_port "$OL"
LOCAL=$(port)
taskset -c 3 ss-local -s 127.0.0.1 -p "$OL" -l "$LOCAL" -m "$METHOD" -k "$PW" >/dev/null 2>&1 &
SLP=$!
wait_port "$LOCAL"
T0=$(($(ticks $SLP) + $(ticks $OLP)))
THEIRS=$(speed "$LOCAL")
THEIR_CPU=$(per_gib $(($(ticks $SLP) + $(ticks $OLP) - T0)))
kill $SLP $OLP
wait $SLP $OLP 2>/dev/null || true

ours "{name: S, type: ss, server: 127.0.0.1, port: $OBFS, password: $PW, cipher: $METHOD, plugin: obfs, plugin-opts: {mode: tls, host: www.example.com}}"
echo "obfs tls ss-local+obfs-local ${THEIRS} MiB/s ${THEIR_CPU} CPU-s/GiB ours ${OURS} MiB/s ${OUR_CPU} CPU-s/GiB" \
  "ratio $(echo "$OURS $THEIRS" | awk '{printf "%.2f", $1 / $2}')"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
