#!/usr/bin/env bash
# Records the answers of the independent reference implementations that the
# crypto tests compare against (lib/crypto/tests/oracle/answers.txt). Run it
# after adding or changing an oracle case, and commit the file. Needs node
# and npm (Debian's nodejs and npm packages) and the npm registry; the tests
# themselves need neither.
set -euo pipefail
cd "$(dirname "$0")/.."
oracle=lib/crypto/tests/oracle
command -v node >/dev/null || { echo "record-oracle: node is not installed" >&2; exit 1; }
(cd "$oracle" && npm ci --no-audit --no-fund)
cmake --preset test >/dev/null
cmake --build --preset test --target lib_crypto_test
rm -f "$oracle/answers.txt"
ZARVO_ORACLE=record ZARVO_SOURCE_DIR="$PWD" build/test/bin/lib_crypto_test
# One line per request, in a stable order.
LC_ALL=C sort -u -o "$oracle/answers.txt" "$oracle/answers.txt"
# The recorded answers must satisfy the tests on their own.
ZARVO_SOURCE_DIR="$PWD" build/test/bin/lib_crypto_test
echo "record-oracle: $(wc -l <"$oracle/answers.txt") answers in $oracle/answers.txt"
