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

cd "$root"
# Only whether the code compiles for Windows is checked, so no code is
# generated: -fsyntax-only is a fraction of a full compile.
find engine lib platform/windows -name '*.cpp' -not -path '*/tests/*' -not -path '*/fuzz/*' -print0 | sort -z |
  xargs -0 -n1 -P "$jobs" bash -c '
    src=$0
    flags=(-std=c++23 -w -I. -I"$SCRATCH/include" -DFMT_HEADER_ONLY
           -DBOOST_ASIO_SEPARATE_COMPILATION -D_WIN32_WINNT=0x0A00)
    if ! out=$("$CXX_WIN" "${flags[@]}" -fsyntax-only "$src" 2>&1); then
      printf "FAILED %s\n%s\n" "$src" "$out"
      exit 255
    fi'
echo "check-windows: every source compiles with $CXX_WIN"
