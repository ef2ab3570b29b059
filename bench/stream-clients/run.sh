#!/bin/sh
# One run of the stream clients' benchmarks, each pair run in turn, twice:
#   (a) a download ($MIB MiB, 1 GiB by default) from nginx through the core's
#       "http" node -> tinyproxy, beside curl -p -x tinyproxy (CONNECT too);
#   (b) the same through the core's "ssh" node -> sshd, beside ssh -N -L to
#       the same sshd, both with aes128-ctr and hmac-sha2-256 only (what
#       libssh2 1.10 and sshd share);
#   (c) 1,000 sequential 1 KiB requests (each a new flow) through "ss" with
#       `smux` beside "ss" without, both to our shadowsocks listener; then
#       64 concurrent 16 MiB downloads, the same two nodes;
#   (d) the download through our mieru TCP pair beside our Shadowsocks
#       aes-256-gcm pair.
# nginx runs on core 1, the servers (tinyproxy, sshd, bench/executor's
# driver hosting our listeners, every flow DIRECT) on core 2, the core or
# the reference client on core 3, curl on core 4. Prints MiB/s (or
# requests/s) of each side and the ratio of each pair.
#
#   bench/stream-clients/run.sh [bench build dir] [size in MiB]
set -eu
BUILD=$(realpath "${1:-build/bench}")
BIN=$BUILD/bin/zarvo-dezoravu
MIB=${2:-1024}
. "$(dirname "$0")/common.sh"
head -c 1024 /dev/zero >"$TMP/www/k1"
head -c $((16 << 20)) /dev/zero >"$TMP/www/m16"
now() { date +%s.%N; }
# ROWS (default "a b c d") picks the rows to run.
want() { case " ${ROWS:-a b c d} " in *" $1 "*) return 0 ;; esac; return 1; }

# (c) requests/s of 1,000 sequential 1 KiB flows through the mixed port.
sequential() {
  T0=$(now)
  taskset -c 4 curl -s -o /dev/null -H 'Connection: close' -x "socks5h://127.0.0.1:$MIXED" \
    "http://127.0.0.1:$WEB/k1?[1-1000]"
  echo "$T0 $(now)" | awk '{printf "%.0f", 1000 / ($2 - $1)}'
}
# (c) MiB/s of 64 concurrent 16 MiB downloads through the mixed port.
concurrent() {
  : >"$TMP/par.conf"
  for i in $(seq 1 64); do
    printf 'url = "http://127.0.0.1:%s/m16?%s"\noutput = "/dev/null"\n' "$WEB" "$i" >>"$TMP/par.conf"
  done
  T0=$(now)
  taskset -c 4 curl -s --no-progress-meter --parallel --parallel-max 64 -x "socks5h://127.0.0.1:$MIXED" \
    -w '%{size_download}\n' -K "$TMP/par.conf" >"$TMP/par.out" 2>"$TMP/par.err" || true
  T1=$(now)
  # Only bytes that arrived count; a short transfer is reported.
  awk -v t0="$T0" -v t1="$T1" '{b += $1} END {printf "%.1f", b / 1048576 / (t1 - t0)}' "$TMP/par.out"
  awk '$1 != 16777216 {n++} END {if (n) printf " (%d of 64 transfers short)", n}' "$TMP/par.out" >>"$TMP/short"
}

# ---- (a) tinyproxy ----
if want a; then
TINY=$(port)
printf 'Port %s\nListen 127.0.0.1\nTimeout 600\nMaxClients 1000\nLogLevel Critical\nAllow 127.0.0.1\n' "$TINY" \
  >"$TMP/tiny.conf"
taskset -c 2 tinyproxy -d -c "$TMP/tiny.conf" >/dev/null 2>&1 &
PIDS="$PIDS $!"
wait_port "$TINY"
for ROUND in 1 2; do
  THEIRS=$(taskset -c 4 curl -s -o /dev/null -p -x "http://127.0.0.1:$TINY" -w '%{speed_download}' \
    "http://127.0.0.1:$WEB/big" | awk '{printf "%.1f", $1 / 1048576}')
  ours "{name: S, type: http, server: 127.0.0.1, port: $TINY}"
  echo "(a) round $ROUND tinyproxy direct $THEIRS MiB/s, core http node $OURS MiB/s ($OUR_CPU CPU-s/GiB)," \
    "ratio $(ratio "$OURS" "$THEIRS")"
done
fi

# ---- (b) sshd ----
if want b && command -v sshd >/dev/null && command -v ssh >/dev/null; then
  mkdir -p /run/sshd "$TMP/ssh"
  ssh-keygen -q -t ed25519 -N '' -f "$TMP/ssh/host_key"
  ssh-keygen -q -t ed25519 -N '' -f "$TMP/ssh/id"
  cp "$TMP/ssh/id.pub" "$TMP/ssh/authorized_keys"
  SSHP=$(port)
  cat >"$TMP/ssh/sshd_config" <<EOF
Port $SSHP
ListenAddress 127.0.0.1
HostKey $TMP/ssh/host_key
AuthorizedKeysFile $TMP/ssh/authorized_keys
PidFile $TMP/ssh/sshd.pid
PasswordAuthentication no
PubkeyAuthentication yes
KbdInteractiveAuthentication no
UsePAM no
StrictModes no
AllowTcpForwarding yes
PermitRootLogin yes
Ciphers aes128-ctr
MACs hmac-sha2-256
Compression no
EOF
  taskset -c 2 /usr/sbin/sshd -D -e -f "$TMP/ssh/sshd_config" >"$TMP/ssh/sshd.log" 2>&1 &
  PIDS="$PIDS $!"
  wait_port "$SSHP"
  KEY=$(awk '{printf "%s\\\\n", $0}' "$TMP/ssh/id")
  for ROUND in 1 2; do
    LP=$(port)
    taskset -c 3 ssh -N -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o BatchMode=yes \
      -c aes128-ctr -m hmac-sha2-256 -i "$TMP/ssh/id" -p "$SSHP" -L "$LP:127.0.0.1:$WEB" "$(id -un)@127.0.0.1" \
      >"$TMP/ssh/client.log" 2>&1 &
    SSHC=$!
    wait_port "$LP"
    THEIRS=$(taskset -c 4 curl -s -o /dev/null -w '%{speed_download}' "http://127.0.0.1:$LP/big" |
      awk '{printf "%.1f", $1 / 1048576}')
    kill $SSHC
    wait $SSHC 2>/dev/null || true
    ours "{name: S, type: ssh, server: 127.0.0.1, port: $SSHP, username: $(id -un), private-key: \\\"$KEY\\\"}"
    [ "$OURS" != 0.0 ] || grep -o "\"id\":2.\{0,300\}" "$TMP/core.out"
    echo "(b) round $ROUND ssh -L $THEIRS MiB/s, core ssh node $OURS MiB/s ($OUR_CPU CPU-s/GiB)," \
      "ratio $(ratio "$OURS" "$THEIRS")"
  done
fi

SSP=$(port)
SS="name: S, type: ss, server: 127.0.0.1, port: $SSP, cipher: aes-256-gcm, password: $PW"

# ---- (c) "ss" with and without smux, to our shadowsocks listener ----
if want c; then
serve "{name: ss-in, type: shadowsocks, listen: 127.0.0.1, port: $SSP, cipher: aes-256-gcm, password: $PW}" "$SSP"
for ROUND in 1 2; do
  : >"$TMP/short"
  core_start "{$SS}"
  PLAIN_RPS=$(sequential)
  PLAIN_PAR=$(concurrent)
  core_stop
  core_start "{$SS, smux: {enabled: true, protocol: smux}}"
  MUX_RPS=$(sequential)
  MUX_PAR=$(concurrent)
  core_stop
  echo "(c) round $ROUND sequential: ss $PLAIN_RPS req/s, ss+smux $MUX_RPS req/s, ratio $(ratio "$MUX_RPS" "$PLAIN_RPS");" \
    "64 x 16 MiB: ss $PLAIN_PAR MiB/s, ss+smux $MUX_PAR MiB/s, ratio $(ratio "$MUX_PAR" "$PLAIN_PAR")$(cat "$TMP/short")"
done
unserve
fi

# ---- (d) mieru TCP pair beside the Shadowsocks aes-256-gcm pair ----
if want d; then
MIP=$(port)
for ROUND in 1 2; do
  serve "{name: ss-in, type: shadowsocks, listen: 127.0.0.1, port: $SSP, cipher: aes-256-gcm, password: $PW}" "$SSP"
  ours "{$SS}"
  THEIRS=$OURS THEIR_CPU=$OUR_CPU
  unserve
  serve "{name: mi-in, type: mieru, listen: 127.0.0.1, port: $MIP, transport: TCP, users: {alice: $PW}}" "$MIP"
  ours "{name: S, type: mieru, server: 127.0.0.1, port: $MIP, transport: TCP, username: alice, password: $PW}"
  echo "(d) round $ROUND ss aes-256-gcm $THEIRS MiB/s ($THEIR_CPU CPU-s/GiB), mieru $OURS MiB/s" \
    "($OUR_CPU CPU-s/GiB), ratio $(ratio "$OURS" "$THEIRS")"
  unserve
done
fi
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
