#!/usr/bin/env bash
# The launcher and the setup helper as Windows programs under Wine, as a
# person meets them: the launcher's table, then the helper's, in one Wine
# prefix on a private Xvfb. The boxes are found by xdotool (caption "Zarvo"),
# saved by ImageMagick's import into the evidence folder and dismissed with
# Return. Exit codes are read whole through exitcode.exe. Last, the desktop
# host's web windows in their Windows form, over a stand-in browser runtime
# (apps/windows/web/tests/wine/web_probe.cpp).
#
# Usage: wine_test.sh <folder of the .exe files> <Wine prefix> <evidence folder>
# The prefix is made once (wineboot -i) and kept for later runs. Run it with
# a private /tmp (tests/support/own_netns.sh --private-dirs): Wine's server
# socket and the X display's socket then belong to this run alone.
set -uo pipefail
bin=$(realpath -m "$1")
prefix=$(realpath -m "$2")
evidence=$(realpath -m "$3")
started=$(date +%s%N)
export WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" WINEARCH=win64
unset WAYLAND_DISPLAY
work=$(mktemp -d /tmp/zarvo-wine-XXXXXX)
mkdir -p "$evidence"
failures=0
xvfb=

cleanup() {
  wineserver -k >/dev/null 2>&1
  if [ -n "$xvfb" ]; then
    kill "$xvfb" 2>/dev/null
    wait "$xvfb" 2>/dev/null
  fi
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL $*"
  failures=$((failures + 1))
}
expect() {  # name expected got
  if [ "$2" = "$3" ]; then echo "ok   $1"; else fail "$1: expected [$2], got [$3]"; fi
}
winpath() { local p=${1//\//\\}; echo "Z:$p"; }
# Until the condition holds (a safety limit of 30 s, never the verdict).
until_true() {
  local i
  for ((i = 0; i < 600; i++)); do
    if "$@"; then return 0; fi
    sleep 0.05
  done
  return 1
}
elapsed_ms() { echo $((($(date +%s%N) - $1) / 1000000)); }

mkfifo "$work/display"
Xvfb -displayfd 3 -nolisten tcp -screen 0 1024x768x24 3>"$work/display" 2>/dev/null &
xvfb=$!
if ! read -r -t 30 number <"$work/display"; then
  echo "Xvfb gave no display"
  exit 1
fi
export DISPLAY=:$number

# The prefix's stamp names what was made in it; another stamp makes it anew.
stamp=$prefix/.zarvo-prefix-2
if [ ! -e "$stamp" ]; then
  rm -rf "$prefix"
  wineboot -i >/dev/null 2>&1
  wineserver -w
  if [ ! -e "$prefix/system.reg" ]; then
    echo "wineboot made no prefix in $prefix"
    exit 1
  fi
  # The boxes' Chinese texts: Wine's dialog fonts lack the glyphs, so they
  # fall back to the system's CJK font.
  for face in Tahoma "Microsoft Sans Serif" "MS Shell Dlg" "MS Shell Dlg 2"; do
    wine reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\FontLink\SystemLink' /v "$face" \
      /t REG_MULTI_SZ /d "wqy-microhei.ttc,WenQuanYi Micro Hei" /f >/dev/null 2>&1
  done
  wineserver -w
  touch "$stamp"
fi

# An install root: the launcher and the helper at its top, the stand-in
# host as app\zarvo.exe configured by app\stub.txt.
make_root() {  # folder [stub lines...]
  local root=$1
  shift
  rm -rf "$root"
  mkdir -p "$root/app"
  cp "$bin/zarvo.exe" "$bin/zarvo-setup-helper.exe" "$root/"
  cp "$bin/stub_host.exe" "$root/app/zarvo.exe"
  printf '%s\n' "$@" >"$root/app/stub.txt"
}
# The whole exit code of a Windows program, written by exitcode.exe to a
# file of its own (the program's children may hold the standard streams).
code_into() {  # file program args...
  local out=$1
  shift
  rm -f "$out"
  EXITCODE_RESULT=$(winpath "$out") wine "$bin/exitcode.exe" "$@" >/dev/null 2>&1 &
}
code_of() {
  local out
  out=$(mktemp -u "$work/code-XXXXXX")
  code_into "$out" "$@"
  if until_true ready "$out"; then
    tr -d '\r\n' <"$out"
  else
    # Said on standard error, so that a hung run is seen in the log.
    { echo "no exit code within 30 s from: $*"; ps -eo pid,etime,args | grep -i '[w]ine\|[.]exe'; } >&2
  fi
}
visible_box() { xdotool search --onlyvisible --name '^Zarvo$' 2>/dev/null | head -1 >"$work/box" && [ -s "$work/box" ]; }
# The box of a run: found, saved, dismissed.
take_box() {  # screenshot name
  if ! until_true visible_box; then
    fail "$1: no box appeared"
    return
  fi
  local id
  id=$(cat "$work/box")
  import -window "$id" "$evidence/$1.png" || fail "$1: no screenshot"
  xdotool windowfocus --sync "$id" key Return || fail "$1: the box took no key"
}
ready() { [ -s "$1" ]; }
line_of() { sed -n "${2}p" "$1" | tr -d '\r'; }

echo "== launcher"
r=$work/launcher
make_root "$r"
rm "$r/app/zarvo.exe"
code_into "$work/l1" "$(winpath "$r/zarvo.exe")"
take_box launcher-host-missing
until_true ready "$work/l1"
expect "host missing: box, exit 2" 0x00000002 "$(tr -d '\r\n' <"$work/l1")"

make_root "$r" "exit 1"
code_into "$work/l2" "$(winpath "$r/zarvo.exe")"
take_box launcher-start-up-exit
until_true ready "$work/l2"
expect "host exits 1: box, exit 1" 0x00000001 "$(tr -d '\r\n' <"$work/l2")"

make_root "$r" "exit 0xC0000135"
code_into "$work/l3" "$(winpath "$r/zarvo.exe")"
take_box launcher-dll-not-found
until_true ready "$work/l3"
expect "host without its DLL: box, its code" 0xC0000135 "$(tr -d '\r\n' <"$work/l3")"

# The window shown: the launcher ends at once, the host goes on with the
# launcher's tail exactly as it was handed over.
make_root "$r" "window now" "life 60000"
t=$(date +%s%N)
export EXITCODE_COMMAND="\"$(winpath "$r/zarvo.exe")\"  a   \"b c\"  --x"
got=$(code_of)
unset EXITCODE_COMMAND
ms=$(elapsed_ms "$t")
expect "window shown: exit 0" 0x00000000 "$got"
[ "$ms" -lt 8000 ] || fail "window shown: the launcher took $ms ms"
until_true ready "$r/app/zarvo.run.txt"
expect "host command line: quoted target and the tail unchanged" "\"$(winpath "$r/app/zarvo.exe")\" a   \"b c\"  --x" \
  "$(line_of "$r/app/zarvo.run.txt" 1)"
expect "helper --ui: the host quits" 0x00000000 "$(code_of "$(winpath "$r/zarvo-setup-helper.exe")" --ui)"

make_root "$r" "window now" "title zarvo" "life 60000"
t=$(date +%s%N)
expect "window titled in lower case counts" 0x00000000 "$(code_of "$(winpath "$r/zarvo.exe")")"
ms=$(elapsed_ms "$t")
[ "$ms" -lt 8000 ] || fail "lower-case title: the launcher took $ms ms"
expect "helper --ui: the legacy title quits too" 0x00000000 "$(code_of "$(winpath "$r/zarvo-setup-helper.exe")" --ui)"

make_root "$r" "exit 3"
expect "--native-test in second place: silent, the host's code" 0x00000003 \
  "$(code_of "$(winpath "$r/zarvo.exe")" first --native-test)"
make_root "$r" "exit 1"
expect "--verify-update-package refused: silent, 1" 0x00000001 \
  "$(code_of "$(winpath "$r/zarvo.exe")" --verify-update-package p pub)"
visible_box && fail "a silent run showed a box"

# The long row: no window within 10 s, the launcher leaves the host be.
make_root "$r" "window hidden" "life 12000"
t=$(date +%s%N)
got=$(code_of "$(winpath "$r/zarvo.exe")")
ms=$(elapsed_ms "$t")
expect "no window within 10 s: exit 0" 0x00000000 "$got"
[ "$ms" -ge 9900 ] || fail "no window: the launcher left after $ms ms"
wineserver -k >/dev/null 2>&1

echo "== setup helper"
h=$work/helper
make_root "$h"
helper=$(winpath "$h/zarvo-setup-helper.exe")
expect "--ui, nothing runs" 0x00000000 "$(code_of "$helper" --ui)"
for args in "" "--UI" "--ui x" "--Migrate-Config a b" "--same-user" "--same-user 1 2"; do
  # shellcheck disable=SC2086
  expect "command line [$args]: usage" 0x00000006 "$(code_of "$helper" $args)"
done
for pid in 0 -5 " -5" 12x 4294967296 ""; do
  expect "--same-user [$pid]" 0x00000003 "$(code_of "$helper" --same-user "$pid")"
done

# Two desktop hosts of the user: ambiguous, nothing posted.
make_root "$work/one" "window now" "mutex 1" "life 60000"
make_root "$work/two" "window now" "life 60000"
code_into "$work/one.code" "$(winpath "$work/one/app/zarvo.exe")"
code_into "$work/two.code" "$(winpath "$work/two/app/zarvo.exe")"
until_true ready "$work/one/app/zarvo.run.txt"
until_true ready "$work/two/app/zarvo.run.txt"
expect "two hosts: 4" 0x00000004 "$(code_of "$helper" --ui)"
[ -e "$work/one.code" ] && fail "two hosts: one was asked to quit"
pid=$(line_of "$work/one/app/zarvo.run.txt" 2)
sid=$(line_of "$work/one/app/zarvo.run.txt" 3)
expect "--same-user of a host of the user" 0x00000000 "$(code_of "$helper" --same-user "$pid")"
expect "--same-user with white space and a plus" 0x00000000 "$(code_of "$helper" --same-user " +$pid")"
wineserver -k >/dev/null 2>&1

# A "Zarvo" window of another program is no desktop host.
make_root "$work/other" "window now" "life 60000"
mv "$work/other/app/zarvo.exe" "$work/other/app/other.exe"
code_into "$work/other.code" "$(winpath "$work/other/app/other.exe")"
until_true ready "$work/other/app/other.run.txt"
expect "another program's Zarvo window: ignored, 0" 0x00000000 "$(code_of "$helper" --ui)"
[ -e "$work/other.code" ] && fail "another program's window was asked to quit"
wineserver -k >/dev/null 2>&1

# The lock held without a window: released within the search time gives 0;
# held past it (the long row), 2 after 5 s.
make_root "$work/lock" "mutex 1" "life 1500"
code_into "$work/lock.code" "$(winpath "$work/lock/app/zarvo.exe")"
until_true ready "$work/lock/app/zarvo.run.txt"
expect "lock released during the search: 0" 0x00000000 "$(code_of "$helper" --ui)"
make_root "$work/lock" "mutex 1" "life 20000"
code_into "$work/lock.code" "$(winpath "$work/lock/app/zarvo.exe")"
until_true ready "$work/lock/app/zarvo.run.txt"
t=$(date +%s%N)
got=$(code_of "$helper" --ui)
ms=$(elapsed_ms "$t")
expect "lock held, no window: 2" 0x00000002 "$got"
[ "$ms" -ge 4900 ] || fail "lock held: the helper gave up after $ms ms"
wineserver -k >/dev/null 2>&1

# A host that ignores the request (the other long row): asked once, waited
# for 55 s, then 2; the host is left running.
make_root "$work/deaf" "window now" "mutex 1" "quit 0" "life 120000"
code_into "$work/deaf.code" "$(winpath "$work/deaf/app/zarvo.exe")"
until_true ready "$work/deaf/app/zarvo.run.txt"
t=$(date +%s%N)
code_into "$work/deaf-helper.code" "$helper" --ui
for ((i = 0; i < 1500; i++)); do
  if ready "$work/deaf-helper.code"; then break; fi
  sleep 0.05
done
ms=$(elapsed_ms "$t")
expect "host ignores the request: 2" 0x00000002 "$(tr -d '\r\n' <"$work/deaf-helper.code" 2>/dev/null)"
[ "$ms" -ge 54900 ] || fail "ignored request: the helper gave up after $ms ms"
[ -e "$work/deaf.code" ] && fail "ignored request: the host ended"
wineserver -k >/dev/null 2>&1

# Migration between two install roots of the user.
old=$work/old
new=$work/new
mkdir -p "$old/config/$sid/core" "$old/config/$sid/secure" "$new/config/$sid/core"
printf 'mixed-port: 7890\n' >"$old/config/$sid/core/config.yaml"
printf 'sealed' >"$old/config/$sid/secure/a.bin"
printf 'kept\n' >"$new/config/$sid/core/config.yaml"
expect "--migrate-config: 0" 0x00000000 "$(code_of "$helper" --migrate-config "$(winpath "$old")" "$(winpath "$new")")"
expect "migrated file" sealed "$(cat "$new/config/$sid/secure/a.bin" 2>/dev/null)"
expect "existing file kept" kept "$(cat "$new/config/$sid/core/config.yaml")"
ls -a "$new/config/$sid/core" "$new/config/$sid/secure" | grep -q '^\.zarvo-migrate-' && fail "a temporary copy stayed"
upper=$(winpath "$old" | tr '[:lower:]' '[:upper:]')
expect "the same root in other case and with a trailing separator: 0" 0x00000000 \
  "$(code_of "$helper" --migrate-config "$(winpath "$old")" "$upper\\")"
expect "a drive root: 6" 0x00000006 "$(code_of "$helper" --migrate-config 'C:\' "$(winpath "$new")")"
expect "a relative root: 6" 0x00000006 "$(code_of "$helper" --migrate-config old "$(winpath "$new")")"
mkdir -p "$old/config/$sid/nested"
before=$(cd "$old" && find . | sort)
expect "new root inside the old user folder: 6" 0x00000006 \
  "$(code_of "$helper" --migrate-config "$(winpath "$old")" "$(winpath "$old/config/$sid/nested")")"
expect "the refused run left the source as it was" "$before" "$(cd "$old" && find . | sort)"
expect "an old root without config\\<SID>: 0" 0x00000000 \
  "$(code_of "$helper" --migrate-config "$(winpath "$work/lock")" "$(winpath "$new")")"
# A folder link in the source (Wine shows a Unix link to a folder as a
# reparse point): refused, what was copied before it stays.
mkdir -p "$work/old2/config/$sid/a" "$work/new2"
printf 'x' >"$work/old2/config/$sid/a/f.txt"
ln -s "$work/old" "$work/old2/config/$sid/b-link"
expect "a folder link in the source: 6" 0x00000006 \
  "$(code_of "$helper" --migrate-config "$(winpath "$work/old2")" "$(winpath "$work/new2")")"
expect "the file walked before the link was copied" x "$(cat "$work/new2/config/$sid/a/f.txt" 2>/dev/null)"
[ -e "$work/new2/config/$sid/b-link" ] && fail "the link was copied"

echo "== web windows"
# The editor's and the user centre's Windows forms with a stand-in browser
# runtime (WebView2 does not exist under Wine); one line per row.
web=$work/web
mkdir -p "$web/linked/elsewhere"
ln -s "$web/linked/elsewhere" "$web/linked/portal"
wine "$bin/web_probe.exe" "$(winpath "$web")" 2>/dev/null | tr -d '\r' >"$work/web.txt"
cat "$work/web.txt"
failures=$((failures + $(grep -c '^FAIL' "$work/web.txt")))
grep -q '^ok   portal: after the main window is gone' "$work/web.txt" || fail "web windows: the probe did not run to its end"

echo "wine tests: $(elapsed_ms "$started") ms wall time, screenshots in $evidence"
if [ "$failures" -ne 0 ]; then
  echo "$failures failed"
  exit 1
fi
echo "all passed"
