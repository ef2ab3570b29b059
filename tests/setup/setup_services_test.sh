#!/usr/bin/env bash
# After scripts/setup.sh --tests no unit of a package the set-up brought in
# is enabled (no link of it under /etc/systemd/system, and not "enabled" for
# systemctl where there is one) and none of its init scripts starts at boot
# (no S link), unbound's resolvconf helper is masked,
# chrony is gone in favour of the system's time daemon, and /etc/resolv.conf
# is the same file with the same bytes.
set -euo pipefail
export LC_ALL=C
root=$1
if [ "$(id -u)" -ne 0 ]; then
  echo "setup_services: skipped, the set-up needs root here"
  exit 77
fi
record=/var/lib/zarvo-setup/packages
resolv_before=$(stat -L -c '%d:%i' /etc/resolv.conf; readlink /etc/resolv.conf || true; sha256sum </etc/resolv.conf)

"$root/scripts/setup.sh" --tests

failed=0
fail() {
  echo "setup_services: $*"
  failed=1
}
resolv_after=$(stat -L -c '%d:%i' /etc/resolv.conf; readlink /etc/resolv.conf || true; sha256sum </etc/resolv.conf)
[ "$resolv_before" = "$resolv_after" ] || fail "/etc/resolv.conf changed"
[ -s "$record" ] || fail "$record names no package"

while read -r p; do
  for u in $(dpkg-query -L "$p" 2>/dev/null |
    sed -n -E 's#^(/usr)?/lib/systemd/system/([^/]+\.(service|socket|target|path))$#\2#p'); do
    name=$u
    if [[ $u == *@.* ]]; then name="${u%%@*}@*.${u##*.}"; fi
    links=$(find /etc/systemd/system -mindepth 2 -maxdepth 2 -type l -name "$name" 2>/dev/null)
    [ -z "$links" ] || fail "$p: $u is enabled: $links"
    if command -v systemctl >/dev/null && [ "$(systemctl is-enabled "$u" 2>/dev/null)" = enabled ]; then
      fail "$p: systemctl says $u is enabled"
    fi
  done
  for s in $(dpkg-query -L "$p" 2>/dev/null | sed -n 's#^/etc/init\.d/##p'); do
    started=$(compgen -G "/etc/rc[2-5].d/S[0-9][0-9]$s" || true)
    [ -z "$started" ] || fail "$p: the init script $s starts at boot: $started"
  done
done <"$record"

if grep -qxF unbound "$record" && [ -e /lib/systemd/system/unbound-resolvconf.service ] &&
  [ "$(readlink /etc/systemd/system/unbound-resolvconf.service 2>/dev/null)" != /dev/null ]; then
  fail "unbound-resolvconf.service is not masked"
fi
if grep -qxF chrony "$record" && dpkg-query -W -f='${db:Status-Abbrev}' chrony 2>/dev/null | grep -q '^ii'; then
  fail "chrony, which an earlier set-up installed, is still installed"
fi
exit "$failed"
