#!/usr/bin/env bash
# Installs the Debian packages that building and running the core need
# (packages.txt); with --tests also what the tests need (packages-test.txt)
# and the test-only npm oracle. Packages already installed are skipped, so a
# second run is quick.
#
# The machine's services stay as they were. Every unit but the timers of a
# package the set-up brought in is disabled once, right after its install
# (the tests start their own copies), and unbound's resolvconf helper is
# masked. apt's history names the set-up's installs, so the first run on a
# machine where an earlier set-up left such services enabled (and chrony in
# the place of systemd-timesyncd) puts that right too. The packages already
# dealt with are listed in /var/lib/zarvo-setup/packages.
set -euo pipefail
export LC_ALL=C
here=$(cd "$(dirname "$0")" && pwd)
tests=""
case "${1:-}" in
  --tests) tests=1 ;;
  "") ;;
  *) echo "usage: $0 [--tests]" >&2; exit 2 ;;
esac
lists=("$here/packages.txt")
if [ -n "$tests" ]; then lists+=("$here/packages-test.txt"); fi
words() { sed -e 's/#.*//' "$@" | tr ' ' '\n' | sed '/^$/d'; }
mapfile -t wanted < <(words "${lists[@]}")
sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
record=/var/lib/zarvo-setup/packages

installed() { dpkg-query -W -f='${db:Status-Abbrev} ${Package}\n' 2>/dev/null | awk '$1 == "ii" { print $2 }' | sort -u; }
# The packages brought in by an install of this set-up (or an earlier one):
# apt's history of "apt-get install -y -qq --no-install-recommends" with only
# names of ours on the command line. chrony was one of ours until the NTP
# tests got their own server; npm comes alone (below).
ours_installs() {
  local names
  names=$( (words "$here/packages.txt" "$here/packages-test.txt"; echo chrony; echo npm) | sort -u)
  zcat -f /var/log/apt/history.log* 2>/dev/null | awk -v names="$names" '
    BEGIN { n = split(names, list, "\n"); for (i = 1; i <= n; i++) known[list[i]] = 1 }
    /^Start-Date:/ { ours = 0 }
    /^Commandline: apt-get install -y -qq --no-install-recommends / {
      ours = 1
      for (i = 7; i <= NF; i++) if (!($i in known)) ours = 0
    }
    ours && /^Install: / {
      sub(/^Install: /, "")
      n = split($0, entries, /\), /)
      for (i = 1; i <= n; i++) { split(entries[i], p, /[: ]/); print p[1] }
    }' | sort -u
}

before=$(installed)
missing=()
for p in "${wanted[@]}"; do
  if ! grep -qxF "$p" <<<"$before"; then missing+=("$p"); fi
done
if ((${#missing[@]} == 0)); then
  echo "setup: all ${#wanted[@]} packages are installed"
else
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  # Server packages (nginx, dante) would start their system services on
  # install; keep them down until they are disabled below.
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
if [ -n "$tests" ]; then
  if ! command -v npm >/dev/null; then
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends npm
  fi
  oracle="${XDG_CACHE_HOME:-$HOME/.cache}/zarvo/age-oracle"
  if command -v npm >/dev/null && [ ! -d "$oracle/node_modules/age-encryption" ]; then
    mkdir -p "$oracle"
    npm install --prefix "$oracle" --no-audit --no-fund age-encryption@0.3.1
  fi
fi

# What to deal with: the packages this run installed, and those an earlier
# install of the set-up brought in that the record does not list yet.
done_before=$(cat "$record" 2>/dev/null | sort -u || true)
fresh=$(comm -13 <(echo "$before") <(installed))
earlier=$(comm -23 <(ours_installs) <(echo "$done_before"))
todo=$(printf '%s\n%s\n' "$fresh" "$earlier" | sed '/^$/d' | sort -u)
if [ -z "$todo" ]; then exit 0; fi

# The units a package ships, timers left out: they run housekeeping (such as
# logrotate's) that other programs rely on, and serve nobody.
units_of() {
  dpkg-query -L "$1" 2>/dev/null |
    sed -n -E 's#^(/usr)?/lib/systemd/system/([^/]+\.(service|socket|target|path))$#\2#p' | sort -u
}
# The names under which a unit is enabled: the links of /etc/systemd/system
# to it (for a template, its instances), by their own names.
enabled_as() {
  local unit=$1 pattern=$1
  if [[ $unit == *@.* ]]; then pattern="${unit%%@*}@*.${unit##*.}"; fi
  find /etc/systemd/system -mindepth 2 -maxdepth 2 -type l \( -path '*.wants/*' -o -path '*.requires/*' \) \
    -name "$pattern" -printf '%f\n' 2>/dev/null | sort -u
}
# Init scripts start at boot through their S links (a script without a unit
# of its own through systemd's generator).
started_scripts() {
  local s
  for s in $(dpkg-query -L "$1" 2>/dev/null | sed -n 's#^/etc/init\.d/##p'); do
    if compgen -G "/etc/rc[2-5].d/S[0-9][0-9]$s" >/dev/null; then echo "$s"; fi
  done
}
off=()
scripts=()
for p in $todo; do
  for u in $(units_of "$p"); do
    mapfile -t -O "${#off[@]}" off < <(enabled_as "$u")
  done
done
if ((${#off[@]} > 0)); then
  echo "setup: disabling ${off[*]} (the tests start their own)"
  if command -v systemctl >/dev/null; then
    $sudo systemctl disable --quiet "${off[@]}"
  else
    for u in "${off[@]}"; do
      $sudo find /etc/systemd/system -mindepth 2 -maxdepth 2 -type l -name "$u" -delete
    done
  fi
fi
# After the units, whose disabling also turns the links of a script of the
# same name into K links.
for p in $todo; do
  mapfile -t -O "${#scripts[@]}" scripts < <(started_scripts "$p")
done
if ((${#scripts[@]} > 0)); then
  echo "setup: disabling the init scripts ${scripts[*]}"
  for s in "${scripts[@]}"; do $sudo update-rc.d "$s" disable >/dev/null; done
fi
# Started with unbound it would point /etc/resolv.conf at it (through
# resolvconf, once that is installed).
if grep -qxF unbound <<<"$todo" && [ -e /lib/systemd/system/unbound-resolvconf.service ] &&
  [ "$(readlink /etc/systemd/system/unbound-resolvconf.service 2>/dev/null)" != /dev/null ]; then
  echo "setup: masking unbound-resolvconf.service"
  if command -v systemctl >/dev/null; then
    $sudo systemctl mask --quiet unbound-resolvconf.service
  else
    $sudo ln -sfn /dev/null /etc/systemd/system/unbound-resolvconf.service
  fi
fi

# chrony replaced systemd-timesyncd (only one time daemon may be installed):
# the system's own comes back, at the version of the installed systemd.
if grep -qxF chrony <<<"$earlier" && grep -qxF chrony <<<"$(installed)"; then
  timesyncd=()
  if [ "$(dpkg-query -W -f='${db:Status-Abbrev}' systemd-timesyncd 2>/dev/null)" = "rc " ]; then
    timesyncd=("systemd-timesyncd=$(dpkg-query -W -f='${Version}' systemd)")
  fi
  echo "setup: removing chrony${timesyncd:+, reinstalling ${timesyncd[*]}}"
  if ! DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --purge "${timesyncd[@]}" chrony-; then
    echo "setup: could not put systemd-timesyncd back in chrony's place (its service stays disabled)" >&2
  fi
fi

$sudo mkdir -p "$(dirname "$record")"
printf '%s\n%s\n' "$done_before" "$todo" | sed '/^$/d' | sort -u | $sudo tee "$record.tmp" >/dev/null
$sudo mv "$record.tmp" "$record"
