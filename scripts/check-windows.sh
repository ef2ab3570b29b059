#!/usr/bin/env bash
# Compiles every engine and Windows platform source with MinGW, so code that
# only builds on Linux (a POSIX-only call, a missing include) shows up in the
# Linux CI. Only the front end runs (no code is generated).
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
for h in fmt boost yaml-cpp unicode date nlohmann sodium sodium.h lmdb.h brotli zstd.h archive.h archive_entry.h zlib.h zconf.h pcre2.h nghttp2 libpsl.h; do
  if [ -e "/usr/include/$h" ]; then ln -s "/usr/include/$h" "$inc/$h"; fi
done
for f in /usr/include/*-linux-gnu/maxminddb.h /usr/include/*-linux-gnu/maxminddb_config.h /usr/include/re2; do
  if [ -e "$f" ]; then ln -sf "$f" "$inc/$(basename "$f")"; fi
done
for f in /usr/include/openssl/* /usr/include/*-linux-gnu/openssl/*; do
  if [ -e "$f" ]; then ln -sf "$f" "$inc/openssl/$(basename "$f")"; fi
done

# A source whose preprocessed text (with this compiler and these flags)
# already compiled once is not compiled again: preprocessing costs about an
# eighth of the check. Only successes are remembered, one empty file per
# text, named by its hash; entries unused for 30 days are dropped.
export CACHE_WIN=${ZARVO_WINDOWS_CHECK_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/zarvo/windows-check}
mkdir -p "$CACHE_WIN"
find "$CACHE_WIN" -type f -mtime +30 -delete 2>/dev/null || true
export VERSION_WIN=$("$CXX_WIN" --version | head -1)

cd "$root"
# Only whether the code compiles for Windows is checked, so no code is
# generated: -fsyntax-only is a fraction of a full compile.
find engine lib platform/windows -name '*.cpp' -not -path '*/tests/*' -not -path '*/fuzz/*' -print0 | sort -z |
  xargs -0 -n1 -P "$jobs" bash -c '
    set -o pipefail
    src=$0
    flags=(-std=c++23 -w -I. -I"$SCRATCH/include" -DFMT_HEADER_ONLY
           -DBOOST_ASIO_SEPARATE_COMPILATION -D_WIN32_WINNT=0x0A00)
    # No line markers: they carry the checkout'"'"'s paths, which differ
    # between clones of the same tree.
    if key=$( { echo "$VERSION_WIN ${flags[*]}"; "$CXX_WIN" "${flags[@]}" -E -P "$src" 2>/dev/null; } |
              sha256sum | cut -c1-64) && [ -e "$CACHE_WIN/$key" ]; then
      touch "$CACHE_WIN/$key"
      exit 0
    fi
    if ! out=$("$CXX_WIN" "${flags[@]}" -fsyntax-only "$src" 2>&1); then
      printf "FAILED %s\n%s\n" "$src" "$out"
      exit 255
    fi
    [ -n "${key:-}" ] && : > "$CACHE_WIN/$key"
    exit 0'
echo "check-windows: every source compiles with $CXX_WIN"
