#!/usr/bin/env bash
# Builds the release programs and runs the core process when it exists.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset release >/dev/null
cmake --build --preset release
core=build/release/bin/zarvo-dezoravu
if [ -x "$core" ]; then
  exec "$core" "$@"
fi
echo "build: done (build/release)"
