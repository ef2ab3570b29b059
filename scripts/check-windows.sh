#!/usr/bin/env bash
# Compiles every engine and Windows platform source with MinGW, so code that
# only builds on Linux (a POSIX-only call, a missing include) shows up in the
# Linux CI. Objects are thrown away; ccache keeps later runs quick.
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
rm -rf "$inc" && mkdir -p "$inc/openssl" "$SCRATCH/obj"
for h in fmt boost yaml-cpp unicode date nlohmann sodium sodium.h brotli zstd.h zlib.h zconf.h; do
  if [ -e "/usr/include/$h" ]; then ln -s "/usr/include/$h" "$inc/$h"; fi
done
for f in /usr/include/openssl/* /usr/include/*-linux-gnu/openssl/*; do
  if [ -e "$f" ]; then ln -sf "$f" "$inc/openssl/$(basename "$f")"; fi
done

export CCACHE_PREFIX_WIN=""
if command -v ccache >/dev/null; then
  export CCACHE_PREFIX_WIN=ccache CCACHE_BASEDIR=$root CCACHE_NOHASHDIR=true
fi

cd "$root"
find engine platform/windows -name '*.cpp' -not -path '*/tests/*' -not -path '*/fuzz/*' -print0 | sort -z |
  xargs -0 -n1 -P "$jobs" bash -c '
    src=$0
    obj="$SCRATCH/obj/$(echo "$src" | tr / _).o"
    flags=(-std=c++23 -O0 -w -I. -I"$SCRATCH/include" -DFMT_HEADER_ONLY
           -DBOOST_ASIO_SEPARATE_COMPILATION -D_WIN32_WINNT=0x0A00)
    if ! out=$($CCACHE_PREFIX_WIN "$CXX_WIN" "${flags[@]}" -Wa,-mbig-obj -c -o "$obj" "$src" 2>&1); then
      # A file with very many template instantiations can outgrow what the
      # COFF assembler can name; the compiler itself is what is checked.
      if [[ $out == *"file too big"* ]] && out=$("$CXX_WIN" "${flags[@]}" -fsyntax-only "$src" 2>&1); then
        exit 0
      fi
      printf "FAILED %s\n%s\n" "$src" "$out"
      exit 255
    fi'
echo "check-windows: every source compiles with $CXX_WIN"
