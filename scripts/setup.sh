#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the interop peers
# need. Packages already installed are skipped, so a second run is quick.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
mapfile -t wanted < <(sed -e 's/#.*//' "$here/packages.txt" | tr ' ' '\n' | sed '/^$/d')

missing=()
for p in "${wanted[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]} == 0)); then
  echo "setup: all ${#wanted[@]} packages are installed"
else
  sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  # Server packages (nginx, dante) would start their system services on
  # install; the tests start their own copies, so keep the services down.
  guard=""
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\nexit 101\n' | $sudo tee /usr/sbin/policy-rc.d >/dev/null
    $sudo chmod +x /usr/sbin/policy-rc.d
    guard=1
  fi
  status=0
  $sudo apt-get update -qq && $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" || status=$?
  if [ -n "$guard" ]; then $sudo rm -f /usr/sbin/policy-rc.d; fi
  if [ "$status" -ne 0 ]; then exit "$status"; fi
fi

# The hybrid (ML-KEM-768 + X25519) age files of the tests are made by the npm
# package age-encryption run by Node.js, a test-only oracle (Debian's age
# predates the hybrid identities). It lives outside the source tree.
if ! command -v npm >/dev/null; then
  sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends npm
fi
oracle="${XDG_CACHE_HOME:-$HOME/.cache}/zarvo/age-oracle"
if command -v npm >/dev/null && [ ! -d "$oracle/node_modules/age-encryption" ]; then
  mkdir -p "$oracle"
  npm install --prefix "$oracle" --no-audit --no-fund age-encryption@0.3.1
fi
