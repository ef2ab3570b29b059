#!/usr/bin/env bash
# Compiles every engine and Windows platform source (and the portable ones
# beside the OS folders) with MinGW, the core
# layer's subscription download (whose system-proxy route has a Windows
# form), the desktop host's logic with its Win32 form (apps/windows,
# apps/windows/win32), and the launcher and the setup helper with theirs
# (also linked by cmake/windows-programs), so code that only builds on Linux (a POSIX-only
# call, a missing include) shows up in the Linux CI. Only the front end
# runs (no code is generated).
# Usage: scripts/check-windows.sh <mingw g++> <scratch folder> [jobs]
set -euo pipefail
export CXX_WIN=$1
export SCRATCH=$2
jobs=${3:-$(nproc)}
root=$(cd "$(dirname "$0")/.." && pwd)

# The host's library headers, each reached through its own link so that the
# host's C library headers never shadow MinGW's. OpenSSL's configuration
# headers live in the multiarch folder and are merged in.
inc=$SCRATCH/include
rm -rf "$inc" && mkdir -p "$inc/openssl"
for h in fmt boost yaml-cpp unicode date nlohmann sodium sodium.h lmdb.h brotli zstd.h archive.h archive_entry.h zlib.h zconf.h pcre2.h nghttp2 libpsl.h nettle snappy-c.h snappy-stubs-public.h blake2.h libssh2.h lzo; do
  if [ -e "/usr/include/$h" ]; then ln -s "/usr/include/$h" "$inc/$h"; fi
done
for f in /usr/include/*-linux-gnu/maxminddb.h /usr/include/*-linux-gnu/maxminddb_config.h /usr/include/re2; do
  if [ -e "$f" ]; then ln -sf "$f" "$inc/$(basename "$f")"; fi
done
for f in /usr/include/openssl/* /usr/include/*-linux-gnu/openssl/*; do
  if [ -e "$f" ]; then ln -sf "$f" "$inc/openssl/$(basename "$f")"; fi
done

# What passed is remembered beside the compiler cache (a run with an empty
# ccache starts from nothing, as a cold CI run does). Two levels, both keyed
# by the compiler's version and the flags: the whole tree (every C++ file of
# the checkout and the installed packages' versions), so a clone of an
# unchanged commit skips the check; and each batch's preprocessed text, so a
# change recompiles only the batches it reaches. Only successes are
# remembered, one empty file per key; entries unused for 30 days are dropped.
if [ -n "${ZARVO_WINDOWS_CHECK_CACHE:-}" ]; then
  CACHE_WIN=$ZARVO_WINDOWS_CHECK_CACHE
else
  ccache_dir=${CCACHE_DIR:-$(ccache --get-config cache_dir 2>/dev/null || true)}
  CACHE_WIN=${ccache_dir:-${XDG_CACHE_HOME:-$HOME/.cache}/ccache}/zarvo-windows-check
fi
export CACHE_WIN
mkdir -p "$CACHE_WIN"
find "$CACHE_WIN" -type f -mtime +30 -delete 2>/dev/null || true
export VERSION_WIN=$("$CXX_WIN" --version | head -1)
# Only whether the code compiles for Windows is checked, so no code is
# generated: -fsyntax-only is a fraction of a full compile.
export FLAGS_WIN="-std=c++23 -w -I. -I$SCRATCH/include -DFMT_HEADER_ONLY -DBOOST_ASIO_SEPARATE_COMPILATION -D_WIN32_WINNT=0x0A00"

cd "$root"
tree_key=$( {
  echo "$VERSION_WIN" "${FLAGS_WIN//$SCRATCH/}"
  dpkg-query -W -f '${Package} ${Version}\n' 2>/dev/null || true
  { git ls-files -z -co --exclude-standard -- '*.h' '*.hpp' '*.ipp' '*.inc' '*.cpp' '*.c' 2>/dev/null ||
      find . -path ./build -prune -o -path ./.git -prune -o -type f \( -name '*.h' -o -name '*.hpp' -o -name '*.ipp' \
        -o -name '*.inc' -o -name '*.cpp' -o -name '*.c' \) -print0; } | sort -z | xargs -0 sha256sum
} | sha256sum | cut -c1-64)
if [ -e "$CACHE_WIN/tree-$tree_key" ]; then
  touch "$CACHE_WIN/tree-$tree_key"
  echo "check-windows: this tree passed before with $CXX_WIN"
  exit 0
fi

# A source that faces the OS (includes a system or platform header, or has
# code of its own for one system) is checked on its own, so a header it lacks
# cannot be supplied by a neighbour. The other sources are checked eight at a
# time as one translation unit, in path order (about a fifth of the time of
# one compile per source: the headers are parsed once). A batch that fails is
# checked again one source at a time, and only a source that fails on its own
# is reported (two packages' names may clash in a batch).
batches=$SCRATCH/batches
rm -rf "$batches" && mkdir -p "$batches"
os_facing='_WIN32|_WIN64|__linux__|__APPLE__|#include "platform/|#include <(sys/|unistd|netinet/|arpa/|fcntl|poll|win|ws2|iphlpapi|ifaddrs|net/if|linux/|signal\.h|dlfcn|pwd\.h|grp\.h|sched\.h|netdb|termios|spawn\.h|resolv|mswsock|iptypes|shlobj|userenv)'
find engine lib platform/windows platform/*.cpp core-adapter/subscription apps/windows launcher setup-helper -name '*.cpp' \
    -not -path '*/tests/*' -not -path '*/fuzz/*' -not -path '*/linux/*' -not -name main.cpp | sort |
  while read -r src; do
    if grep -qE "$os_facing" "$src"; then echo "alone $src"; else echo "batch $src"; fi
  done |
  awk -v dir="$batches" '
    $1 == "alone" { b++; printf "#include \"%s\"\n", $2 > (dir "/" b ".cpp"); close(dir "/" b ".cpp"); next }
    n % 8 == 0 { if (n) close(dir "/" nb ".cpp"); b++; nb = "m" b }
    { printf "#include \"%s\"\n", $2 > (dir "/" nb ".cpp"); n++ }'
find "$batches" -name '*.cpp' -print0 | sort -z |
  xargs -0 -n1 -P "$jobs" bash -c '
    set -o pipefail
    batch=$0
    read -ra flags <<< "$FLAGS_WIN"
    # No line markers: they carry the checkout'"'"'s paths, which differ
    # between clones of the same tree. Headers reached through the scratch
    # folder (OpenSSL'"'"'s) expand __FILE__ to its path: left out too.
    if key=$( { echo "$VERSION_WIN ${FLAGS_WIN//$SCRATCH/}"; "$CXX_WIN" "${flags[@]}" -E -P "$batch" 2>/dev/null |
                  sed "s#$SCRATCH##g"; } | sha256sum | cut -c1-64) && [ -e "$CACHE_WIN/$key" ]; then
      touch "$CACHE_WIN/$key"
      exit 0
    fi
    if "$CXX_WIN" "${flags[@]}" -fsyntax-only "$batch" >/dev/null 2>&1; then
      [ -n "${key:-}" ] && : > "$CACHE_WIN/$key"
      exit 0
    fi
    failed=0
    for src in $(sed -n "s/^#include \"\(.*\)\"$/\1/p" "$batch"); do
      if ! out=$("$CXX_WIN" "${flags[@]}" -fsyntax-only "$src" 2>&1); then
        printf "FAILED %s\n%s\n" "$src" "$out"
        failed=1
      fi
    done
    [ "$failed" -eq 0 ] || exit 255'
: > "$CACHE_WIN/tree-$tree_key"
echo "check-windows: every source compiles with $CXX_WIN"
