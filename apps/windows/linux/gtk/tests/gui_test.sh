#!/usr/bin/env bash
# The desktop host as a person meets it: the real app/zarvo from a fresh
# install root with the real core, under Xvfb with a private session bus
# and a stand-in StatusNotifierWatcher. A test bundle drives the bridge and
# reports into startup.log; the tray menu is read and clicked over D-Bus;
# windows are found with xdotool; screenshots go to the output folder. The
# last run starts through the launcher at the install root and ends through
# the setup helper's --ui.
# Usage: gui_test.sh <build dir> <output dir>   (run in namespaces of its
# own: tests/support/own_netns.sh --private-dirs)
set -uo pipefail
build=$1
out=$2
here=$(cd "$(dirname "$0")" && pwd)
rm -rf "$out" && mkdir -p "$out/shots"
exec > >(tee "$out/script.log") 2>&1
work=$(mktemp -d /tmp/zarvo-gui-XXXXXX)
failures=0
passes=0
pids=()

note() { echo "gui: $* ($SECONDS s)"; }
check() {  # check <what> <command...>
  local what=$1
  shift
  if "$@"; then
    passes=$((passes + 1))
    note "ok   $what"
  else
    failures=$((failures + 1))
    note "FAIL $what"
  fi
}
# Waits until the command succeeds (an event we can only observe), at most $1 seconds.
wait_for() {
  local limit=$1
  shift
  local end=$((SECONDS + limit))
  until "$@" >/dev/null 2>&1; do
    [ $SECONDS -ge $end ] && return 1
    sleep 0.1
  done
}
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  # The core outlives its host by design: a test that stopped half-way
  # ends its own.
  pkill -f "$work/root/core/[z]arvo-dezoravu" 2>/dev/null
  # Only our own children: a bare wait would also wait for the tee of the
  # script's output, which ends only with the script.
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT

# ---- a fresh install root ----
root=$work/root
mkdir -p "$root/app" "$root/core" "$root/Bundle"
cp "$build/app/zarvo" "$build/app/zarvo-tray-a.png" "$build/app/zarvo-tray-b.png" "$root/app/"
cp -r "$build/app/web-extensions" "$root/app/"
cp "$build/bin/zarvo" "$build/bin/zarvo-setup-helper" "$root/"
cp "$build/bin/zarvo-dezoravu" "$root/core/"
cp "$here/bundle/index.html" "$here/bundle/driver.js" "$root/Bundle/"
mkdir -p "$root/resources/editor"
cp "$here/editor/index.html" "$root/resources/editor/"
convert -size 3000x1000 gradient:'#1b5e9e-#e07a2f' -quality 90 "$root/Bundle/bg.jpg"
export XDG_CONFIG_HOME=$work/xdg-config XDG_DATA_HOME=$work/xdg-data HOME=$work/home
mkdir -p "$HOME"
sid=S-1-22-1-$(id -u)
log=$root/config/$sid/core/logs/startup.log
export ASAN_OPTIONS=${ASAN_OPTIONS:-}:detect_leaks=1
export LSAN_OPTIONS=suppressions=$here/lsan.supp:print_suppressions=0
export NO_AT_BRIDGE=1 GDK_BACKEND=x11

# ---- the one-shot forms need no display ----
"$root/app/zarvo" --verify-update-package "$work/missing.exe" Publisher
check "--verify-update-package: an unopened package exits 2" test $? -eq 2
"$root/app/zarvo" --verify-update-package "$root/Bundle/bg.jpg" Publisher
check "--verify-update-package: a package is refused without a signature check (1)" test $? -eq 1
check "the one-shot forms write no startup.log" test ! -e "$log"

# ---- display, session bus, tray watcher ----
exec 3>"$work/display"
Xvfb -displayfd 3 -screen 0 2560x1440x24 -nolisten tcp >"$out/xvfb.log" 2>&1 &
pids+=($!)
wait_for 20 test -s "$work/display" || { note "Xvfb did not start"; exit 1; }
export DISPLAY=:$(cat "$work/display")
bus=$(dbus-daemon --session --fork --print-address=1 --print-pid=1 --nopidfile) || { note "no session bus"; exit 1; }
export DBUS_SESSION_BUS_ADDRESS=$(echo "$bus" | head -1)
pids+=("$(echo "$bus" | sed -n 2p)")
"$build/bin/zarvo_sni_watcher" "$work/items" >"$out/watcher.log" 2>&1 &
watcher=$!
pids+=($watcher)
wait_for 10 grep -q watching "$out/watcher.log" || { note "watcher did not start"; exit 1; }

report() { grep -q "^\[warning\] REPORT $1\$" "$log"; }
visible() { xdotool search --onlyvisible --name '^Zarvo$'; }
shot() { import -window root "$out/shots/$1.png"; }

# ---- first run ----
"$root/app/zarvo" >"$out/host1.log" 2>&1 &
host=$!
pids+=($host)
check "the main window appears" wait_for 60 visible
win=$(visible | head -1)
check "the page is up and the first snapshot started the real core" wait_for 90 report "snapshot ok [a-z]*"
check "the background is stored and shown through zarvo-image:" wait_for 20 report "image 2560x853"
check "a foreign file is never served" wait_for 10 report "foreign-image refused"
geometry=$(xdotool getwindowgeometry "$win")
echo "$geometry" >"$out/geometry.txt"
check "1920x1080 centred on the 2560x1440 screen" grep -q "Position: 320,180" <<<"$geometry"
check "window size" grep -q "Geometry: 1920x1080" <<<"$geometry"
for r in "number-method UNSUPPORTED_METHOD" "object-params NATIVE_OPERATION_FAILED" \
  "array-params NATIVE_OPERATION_FAILED" "function-params NATIVE_OPERATION_FAILED" \
  "window-unknown UNSUPPORTED_METHOD" 'window-state {"maximized":false}'; do
  check "bridge: $r" report "$r"
done
check "the core runs from the install root" pgrep -f "$root/core/zarvo-dezoravu" >/dev/null

# The tray: the item's menu over D-Bus.
check "the tray item registered with the watcher" wait_for 20 test -s "$work/items"
read -r item_bus item_path <"$work/items"
menu_path=$(gdbus call --session --dest "$item_bus" --object-path "$item_path" \
  --method org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierItem Menu | sed -E "s/.*'(.*)'.*/\1/")
layout() { gdbus call --session --dest "$item_bus" --object-path "$menu_path" --method com.canonical.dbusmenu.GetLayout -- 0 -1 '[]'; }
# The menu is rebuilt when the bits arrive: wait for "停止".
menu_has() { layout | grep -q "$1"; }
check "the tray menu follows the UI's bits" wait_for 10 menu_has 停止
layout >"$out/tray-menu.txt"
for label in 显示 停止 规则 全局 直连 自启动 复制环境变量 退出; do
  check "tray item $label" grep -q "'label': <'$label'>" "$out/tray-menu.txt"
done
item_id() {  # the dbusmenu id of the item with label $1
  layout | grep -oE "\(([0-9]+), \{[^}]*'label': <'$1'>" | head -1 | sed -E 's/^\(([0-9]+).*/\1/'
}
click() { gdbus call --session --dest "$item_bus" --object-path "$menu_path" --method com.canonical.dbusmenu.Event -- "$1" clicked '<0>' 0 >/dev/null; }
entry() { grep -oE "\(([0-9]+), \{[^}]*'label': <'$1'>\}" "$out/tray-menu.txt"; }
check "全局 is checked" bash -c "$(declare -f entry); out='$out'; entry 全局 | grep -q \"'toggle-state': <1>\""
check "停止 is enabled" bash -c "$(declare -f entry); out='$out'; ! entry 停止 | grep -q \"'enabled': <false>\""
check "规则 is enabled and not checked" bash -c "$(declare -f entry); out='$out'; entry 规则 | grep -q \"'toggle-state': <0>\" && ! entry 规则 | grep -q \"'enabled': <false>\""
icon_name() { gdbus call --session --dest "$item_bus" --object-path "$item_path" --method org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierItem IconName; }
icon_is() { icon_name | grep -q "'$1'"; }
check "setTrayState switched the tray to icon B" wait_for 10 icon_is zarvo-tray-b
global_id=$(item_id 全局)
click "$global_id"
check "a tray command reaches the page" wait_for 10 report "tray global"
shot first-run

# A second start hands its link over and exits 0.
"$root/app/zarvo" "zarvo://test/export"
check "a second start exits 0" test $? -eq 0
check "the link reached links.poll" wait_for 10 report "link zarvo://test/export"
# The real save dialog, answered by typing a name.
check "the save dialog opens" wait_for 20 xdotool search --onlyvisible --name '^导出 Zarvo 配置$'
dialog=$(xdotool search --onlyvisible --name '^导出 Zarvo 配置$' | head -1)
shot save-dialog
xdotool windowfocus --sync "$dialog" 2>/dev/null
xdotool key --window "$dialog" ctrl+a
xdotool type --delay 20 "$work/backup-test"
xdotool key Return
check "the export is saved under the typed name" wait_for 20 report 'export ok {"saved":true}'
check "the file holds the content" grep -qx "exported by the GUI test" "$work/backup-test.zarvo"

# The editor over the main view, with the test page in resources/editor.
"$root/app/zarvo" "zarvo://test/editor"
check "editor: a read before the page is ready is refused" wait_for 20 report "editor-early-read EDITOR_FAILED"
check "editor: the open is answered by the page, with the editor's session" wait_for 20 report "editor-open ok gui true"
check "editor: read returns the page's content" wait_for 10 report "editor-read ok mixed-port: 7890"
check "editor: layout with the find bar and the dark theme" wait_for 10 report "editor-layout ok"
wait_for 10 report "editor-shown"
shot editor
"$root/app/zarvo" "zarvo://test/editor-end"
check "editor: an error answer fails only its request" wait_for 10 report "editor-find EDITOR_FAILED no match"
check "editor: a bare string ends the editor" wait_for 10 report "editor-bare-string EDITOR_FAILED 订阅编辑器返回了无效的数据"
check "editor: after the failure the session is gone" wait_for 10 report "editor-after-failure EDITOR_FAILED 当前编辑会话未就绪或已关闭"
"$root/app/zarvo" "zarvo://test/editor-timeout"
check "editor: a silent page times out after 25 s" wait_for 40 report "editor-timeout EDITOR_FAILED 编辑器未在限时内响应，请重试"
check "editor: the expired open closed its editor" wait_for 10 report "editor-after-timeout EDITOR_FAILED 当前编辑会话未就绪或已关闭"
check "editor: no console line of the editor reached startup.log" bash -c "! grep -q 'editor page console' '$log'"

# The user centre over the main view: nginx serves it below /user/ (its
# access log keeps the request, the cookie and the user agent).
mkdir -p "$work/nginx/logs"
cp -r "$here/site" "$work/site"
# nginx's workers run as another user: they need a way to the pages.
chmod o+x "$work" && chmod -R o+rX "$work/site"
cat >"$work/nginx/nginx.conf" <<CONF
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log;
events {}
http {
  types { text/html html; application/json json; application/zip zip; }
  log_format seen '\$request|\$http_cookie|\$http_user_agent';
  access_log $work/nginx/logs/access.log seen;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server {
    listen 127.0.0.1:18091;
    root $work/site;
    location = /user/cookie.html { add_header Set-Cookie "account=one; Max-Age=3600; Path=/"; }
    location /user/api/user/downloads/ { add_header Content-Disposition attachment; }
    location /files/ { add_header Content-Disposition attachment; }
  }
  # The same site over TLS with a certificate nobody trusts.
  server {
    listen 127.0.0.1:18092 ssl;
    ssl_certificate $work/nginx/self.pem;
    ssl_certificate_key $work/nginx/self.key;
    root $work/site;
  }
}
CONF
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 \
  -keyout "$work/nginx/self.key" -out "$work/nginx/self.pem" >/dev/null 2>&1
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" >"$out/nginx.log" 2>&1 &
pids+=($!)
served() { grep -q "$1" "$work/nginx/logs/access.log"; }
wait_for 10 bash -c "exec 3<>/dev/tcp/127.0.0.1/18091" || note "nginx did not start"
portal() { "$root/app/zarvo" "zarvo://test/portal/$1"; }
portal cookie.html
check "portal: the page loads with its title" wait_for 20 report "portal cookie.html http://127.0.0.1:18091/user/cookie.html Signed in - -"
check "portal: the request carries the subscription's user agent" served "GET /user/cookie.html HTTP/1.1|-|ZarvoGuiTest/1.0"
check "portal: the account's data folder is made" bash -c "ls '$root/config/$sid/portal' | grep -qE '^[0-9a-f]{64}\$'"
portal index.html
check "portal: a second open of the account sends its cookie" wait_for 20 served "GET /user/index.html HTTP/1.1|account=one|"
check "portal: a second page of the account loads" wait_for 20 report "portal index.html http://127.0.0.1:18091/user/index.html User centre - -"
shot portal
portal assets.html
check "portal: a root-relative resource loads from below the base" wait_for 20 report "portal assets.html http://127.0.0.1:18091/user/assets.html assets loaded - -"
check "portal: the resource request was rewritten" served "GET /user/assets/app.js?v=2 HTTP/1.1"
portal outside.html
check "portal: an address outside the base is handed out" wait_for 20 report "portal outside.html http://127.0.0.1:18091/user/outside.html Leaving browser http://127.0.0.1:18091/other.html -"
check "portal: the outside page was never requested" bash -c "! grep -q 'GET /other.html' '$work/nginx/logs/access.log'"
portal data.json
check "portal: a JSON first document is refused" wait_for 20 report "portal data.json http://127.0.0.1:18091/user/data.json  - 客户端通信地址未提供用户中心网页，请在面板配置能访问用户中心的完整站点地址。"
portal missing.html
# The refused page's title is whatever the view had parsed of the 404 body
# by then: nginx's, or none yet.
check "portal: a 404 is refused" wait_for 20 report "portal missing.html http://127.0.0.1:18091/user/missing.html \\(404 Not Found\\)\\? \\?- 客户端通信地址未提供用户中心网页，请在面板配置能访问用户中心的完整站点地址。"
grep "REPORT portal missing" "$log" >"$out/portal-404.txt" || true
portal foreign-download.html
check "portal: a download link outside the base is handed out" wait_for 20 report "portal foreign-download.html http://127.0.0.1:18091/user/foreign-download.html Foreign browser http://127.0.0.1:18091/files/evil.zip -"
portal download.html
check "portal: the tracked download asks where to save" wait_for 20 xdotool search --onlyvisible --name '^保存文件$'
save=$(xdotool search --onlyvisible --name '^保存文件$' | head -1)
shot portal-save-dialog
xdotool windowfocus --sync "$save" 2>/dev/null
xdotool key --window "$save" ctrl+a
xdotool type --delay 20 "$work/saved-client.zip"
xdotool key Return
check "portal: the download is saved where the user chose" wait_for 20 grep -qx "client package" "$work/saved-client.zip"
portal_read() { "$root/app/zarvo" "zarvo://test/portal-read/$1"; }
portal_read download.html
check "portal: the download leaves no error and stops loading" wait_for 20 report "portal-state download.html http://127.0.0.1:18091/user/api/user/downloads/zarvo-client.zip Download false - -"
printf '<!doctype html><title>Secure</title>secure\n' >"$work/site/user/tls.html"
chmod o+r "$work/site/user/tls.html"
"$root/app/zarvo" "zarvo://test/portal-tls"
check "portal: a certificate error fails the page and cannot be passed" wait_for 20 report "portal tls.html https://127.0.0.1:18092/user/tls.html  - 用户中心页面加载失败，请检查客户端通信地址、网络或站点证书后重试。"
check "portal: nothing was served over the untrusted connection" bash -c "! grep -q 'GET /user/tls.html' '$work/nginx/logs/access.log'"
cp "$work/nginx/logs/access.log" "$out/nginx-access.log"
check "portal: the outside download was never fetched" bash -c "! grep -q 'GET /files/evil.zip' '$work/nginx/logs/access.log'"

# Outside pages never load beside the bridge.
"$root/app/zarvo" "zarvo://test/leave"
check "navigation away is cancelled" wait_for 10 report "still-here zarvo-app:"

# window.close hides to the tray; "显示" brings it back.
"$root/app/zarvo" "zarvo://test/close"
check "window.close replies" wait_for 10 report 'close {"maximized":false}'
check "the window is hidden, not closed" wait_for 10 bash -c "! xdotool search --onlyvisible --name '^Zarvo\$'"
check "the host still runs" kill -0 $host
click "$(item_id 显示)"
check "显示 shows the window again" wait_for 10 visible
check "onWindowRestored fired" wait_for 10 report restored
shot restored

# Quit with an invoke call in flight (an open file dialog).
"$root/app/zarvo" "zarvo://test/pending"
check "the import dialog is open" wait_for 20 xdotool search --onlyvisible --name '^导入 Zarvo 配置$'
click "$(item_id 退出)"
ended() { ! kill -0 "$1" 2>/dev/null; }
check "the tray's quit ends the host" wait_for 60 ended $host
wait $host
status=$?
check "quitting through the tray exits 0" test $status -eq 0
check "no sanitizer report" bash -c "! grep -E 'ERROR: (Address|Leak)Sanitizer|runtime error:' '$out/host1.log'"
core_gone() { ! pgrep -f "$root/core/[z]arvo-dezoravu"; }
check "the exit stopped the core" wait_for 20 core_gone
cp "$log" "$out/startup-first-run.log"

# ---- second run, without a watcher: closing the window quits ----
kill $watcher
wait $watcher 2>/dev/null
"$root/app/zarvo" "zarvo://test/hello" >"$out/host2.log" 2>&1 &
host=$!
pids+=($host)
check "second run: the window appears" wait_for 60 visible
check "second run: the start link was queued and polled" wait_for 60 report "link zarvo://test/hello"
shot second-run
"$root/app/zarvo" "zarvo://test/close"
check "second run: the close link was handed over" wait_for 20 report "link zarvo://test/close"
check "second run: closing ends the host" wait_for 60 ended $host
wait $host
status=$?
check "without a tray, closing the window quits with 0" test $status -eq 0
check "second run: no sanitizer report" bash -c "! grep -E 'ERROR: (Address|Leak)Sanitizer|runtime error:' '$out/host2.log'"
cp "$log" "$out/startup-second-run.log"

# ---- --shutdown ----
"$root/app/zarvo" --shutdown
check "--shutdown with nothing running exits 0" test $? -eq 0
"$root/app/zarvo" >"$out/host3.log" 2>&1 &
host=$!
pids+=($host)
wait_for 60 visible
"$root/app/zarvo" --shutdown
check "--shutdown of a running host exits 0" test $? -eq 0
check "the running host has ended" wait_for 10 ended $host

# ---- through the launcher; ended by the setup helper ----
"$root/zarvo" >"$out/host4.log" 2>&1
check "the launcher returns 0 once the host answers on its instance socket" test $? -eq 0
check "the launcher showed no box" bash -c "! grep -q 错误代码 '$out/host4.log'"
host=$(pgrep -fx "$root/app/zarvo")
check "the host runs on after the launcher" test -n "$host"
check "third run: the window appears" wait_for 60 visible
shot launcher-run
"$root/zarvo-setup-helper" --ui
check "the setup helper's --ui exits 0" test $? -eq 0
check "--ui ended the host" wait_for 10 ended "${host:-0}"
"$root/zarvo-setup-helper" --ui
check "--ui with no host running exits 0" test $? -eq 0
check "third run: no sanitizer report" bash -c "! grep -E 'ERROR: (Address|Leak)Sanitizer|runtime error:' '$out/host4.log'"

note "$passes passed, $failures failed"
[ $failures -eq 0 ]
