#!/usr/bin/env bash
# The Windows kiosk as a store gets it: builds the MSI (scripts/package-windows), installs
# it silently into a fresh wine prefix, and runs the installed varnok-session.exe on a
# virtual screen (Xvfb) against the Linux demo store server on 127.0.0.1 (a port chosen
# at run time). It types the three sample scans and a product that cannot be weighed,
# checks the screenshots, the server's requests and check record, the log line in Log\
# (Windows-1252 bytes), a crash brought back within 2 s, Esc and "Sim" ending the session
# with status 0, then the kiosk's start-up figures against the Linux kiosk's, a silent
# upgrade in place while the kiosk runs (settings and log kept, one installed product,
# the kiosk back in the same session, with the time it was off screen), a refused
# downgrade, and an uninstall that leaves only settings and logs.
# Screenshots land in build/windows/screenshots/.
set -euo pipefail
cd "$(dirname "$0")/../.."
source tests/support/ports.sh
source tests/support/xvfb.sh
source tests/support/processes.sh
source tests/support/store-server.sh
source tests/support/report.sh
report_start test-windows

# The Linux side too: the demo store server and the Linux kiosk for comparison.
bash scripts/install-deps
bash scripts/install-windows-deps
bash scripts/package-windows
version=$(sed -n 's/^project(Varnok VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
msi="$PWD/build/packages/varnok-$version-x64.msi"
cmake --preset default >/dev/null
cmake --build --preset default --target varnok varnok-store-server >/dev/null

work=$(mktemp -d /tmp/varnok-test-windows.XXXXXX)
server_pid=""
xvfb_pid=""
session_pid=""
cleanup() {
  stop_processes "$session_pid" "$server_pid" "$xvfb_pid"
  WINEPREFIX="$work/prefix" wineserver -k 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# --- A virtual screen, before wine starts: wine's desktop process, once started without
# a display (by the installer), would serve the kiosk no windows.
start_xvfb 1280x800x24 "$work"

# --- A fresh prefix and a silent install.
export WINEPREFIX="$work/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
bash tests/windows/wine-prefix.sh "$WINEPREFIX" >/dev/null
wine msiexec /i "$(winepath -w "$msi")" /qn || fail "msiexec /i ended with $?"
dir="$WINEPREFIX/drive_c/Program Files/Varnok"
for file in varnok.exe varnok-request.exe varnok-json.exe varnok-session.exe ini/config-check.ini; do
  [ -f "$dir/$file" ] || fail "the install has no $file"
done
[ -d "$dir/Log" ] || fail "the install has no Log folder"
cmp -s "$dir/ini/config-check.ini" msi/config-check.ini || fail "the installed settings differ"
step "installed $(basename "$msi") ($(stat -c %s "$msi") bytes) silently into C:\\Program Files\\Varnok"

# --- The demo store server, with a product that cannot be weighed (price 0).
printf 'codigo,nome,preco_venda,id\n7890000000777,Brinde,0,777\n' >"$work/brinde.csv"
build/default/bin/varnok-store-server --db "$work/store.db" --import "$work/brinde.csv" \
  >/dev/null 2>&1 || fail "the catalogue import"
start_store_server build/default/bin/varnok-store-server "$work" || fail "the store server did not start"

# Staff edit the settings with Notepad, which saves "Unicode": UTF-16 with a byte-order mark.
sed "s/^Host=.*/Host=127.0.0.1\r/; s/^Porta=.*/Porta=$port\r/" msi/config-check.ini |
  iconv -f UTF-8 -t UTF-16 >"$work/edited.ini"
cp "$work/edited.ini" "$dir/ini/config-check.ini"
step "store server on 127.0.0.1:$port; settings saved as UTF-16 (Notepad's \"Unicode\")"

shots=build/windows/screenshots
rm -rf "$shots"
mkdir -p "$shots"
shoot() { import -window root "$shots/$1.png" || fail "no screenshot $1"; }
# Esc and "Sim", as staff close the kiosk, with a screenshot of the question when named;
# fails when the session (session_pid) still runs 10 s later.
close_with_sim() {
  xdotool key Escape
  sleep 1
  [ -z "${1:-}" ] || shoot "$1"
  xdotool key Return
  for _ in $(seq 1 100); do
    kill -0 "$session_pid" 2>/dev/null || return 0
    sleep 0.1
  done
  return 1
}
scan() {
  xdotool type --delay 15 "$1"
  xdotool key Return
  sleep 1.5
}
kiosk_pids() { pgrep -f 'Program Files.Varnok.varnok\.exe' || true; }

# --- The session, as the kiosk account's logon starts it; Brazilian regional settings.
server_lines=$(wc -l <"$work/server.log")
launched=$(date +%s%N)
LC_ALL=pt_BR.UTF-8 wine "C:\\Program Files\\Varnok\\varnok-session.exe" --report-first-paint \
  >"$work/session.out" 2>"$work/kiosk.err" &
session_pid=$!
window=$(timeout 60 xdotool search --sync --name '^Varnok$' | head -n 1 || true)
[ -n "$window" ] || fail "no kiosk window: $(cat "$work/session.out" "$work/kiosk.err")"
sleep 2
marker=$(awk '/^varnok-first-paint / { sub(/\r$/, ""); print $2; exit }' "$work/kiosk.err")
[ -n "$marker" ] || fail "the kiosk reported no first frame"
paint_ms=$(((marker - launched) / 1000000))
kiosk_pid=$(kiosk_pids | head -n 1)
[ -n "$kiosk_pid" ] || fail "no varnok.exe process"
paint_rss_kb=$(awk '/^VmRSS:/ { print $2 }' "/proc/$kiosk_pid/status")
shoot start
scan 7891234567895
shoot product
scan 2045600012508
shoot scale-label
# The result lines clear five seconds after the first of these lookups (a later lookup does
# not restart the count): on a loaded machine they may clear under the third result.
# The third scan waits for the screen to be clear first.
for _ in $(seq 1 40); do
  import -window root "$work/now.png"
  changed=$(compare -metric AE "$shots/start.png" "$work/now.png" null: 2>&1 || true)
  [ "${changed%% *}" -le 1000 ] && break
  sleep 0.2
done
scan 7890000000001
shoot unknown-code
scans_rss_kb=$(awk '/^VmRSS:/ { print $2 }' "/proc/$kiosk_pid/status")
banner=$(convert "$shots/product.png" -format '%[pixel:p{20,20}]' info:)
[ "$banner" = "srgb(0,0,128)" ] || fail "the banner's colour is $banner"
for shot in product scale-label unknown-code; do
  changed=$(compare -metric AE "$shots/start.png" "$shots/$shot.png" null: 2>&1 || true)
  [ "${changed%% *}" -gt 1000 ] || fail "the $shot scan changed only $changed pixels"
done
step "screenshots in $shots: navy banner; each of the three scans changed the screen"

requests=$(server_requests "$work/server.log" "$server_lines")
[ "$requests" = "POST //app/buscaProduto 200 7891234567895
POST //app/buscaProduto 200 0000000000456
POST //app/salvarProdutoCheck 200 0000000000456
POST //app/buscaProduto 200 7890000000001" ] || fail "the server got: $requests"
check=$(check_records "$work/store.db")
[ "$check" = "$scale_label_record" ] || fail "the stored check record is '$check'"
step "the server got the three lookups and the check record $check"

# --- A product that cannot be weighed is logged in Log\, in Windows-1252.
scan 7890000000777
log="$dir/Log/Erro_$(date +%d-%m-%Y).txt"
[ -f "$log" ] || fail "no day file $log"
grep -q $'Divis\xe3o por zero ao calcular o peso (pre\xe7o unit\xe1rio 0)\r$' "$log" ||
  fail "the log holds: $(od -c "$log" | head)"
step "Log\\$(basename "$log"): $(iconv -f WINDOWS-1252 -t UTF-8 "$log" | tr -d '\r' | tail -n 1)"

# --- A crash: the session brings the kiosk back on screen within 2 s.
on_screen() {
  local pid
  for pid in $(kiosk_pids); do
    [ "$pid" != "$1" ] && xdotool search --onlyvisible --pid "$pid" --name '^Varnok$' >/dev/null 2>&1 &&
      echo "$pid" && return 0
  done
  return 1
}
# Wine turns SIGABRT into an exception the kiosk does not handle: a Windows crash. (It
# ignores a SIGSEGV sent from outside, and a process killed outright ends with status 0.)
kill -ABRT "$kiosk_pid"
crashed=$(date +%s%N)
new_pid=""
for _ in $(seq 1 200); do
  new_pid=$(on_screen "$kiosk_pid") && break
  sleep 0.05
done
back_ms=$((($(date +%s%N) - crashed) / 1000000))
[ -n "$new_pid" ] || fail "no kiosk on screen $back_ms ms after the crash: $(tail -n 5 "$work/kiosk.err")"
shoot after-crash
[ "$back_ms" -le 2000 ] || fail "the kiosk was back on screen only $back_ms ms after the crash"
sleep 2
step "kiosk crashed: a new one was on screen after $back_ms ms"

# --- Esc and "Sim" close the kiosk and end the session with status 0.
close_with_sim exit-question || fail "the session did not end after Sim"
status=0
wait "$session_pid" || status=$?
session_pid=""
[ "$status" -eq 0 ] || fail "the session ended with $status after Sim"
step "Esc, Sim: the session ended with status 0"

# --- A kiosk folder whose path holds non-ASCII characters, and one past 260 characters:
# the kiosk finds its settings there and writes its log there (in Windows-1252).
deep="C:\\Lojas\\S$(printf '\xc3\xa3')o Paulo\\Varnok"
long="C:\\Lojas\\$(printf 'Filial %s\\' $(seq -w 1 30))Varnok"
for folder in "$deep" "$long"; do
  unix=$(winepath -u "$folder")
  mkdir -p "$unix/ini"
  cp "$dir/varnok.exe" "$unix/"
  cp "$work/edited.ini" "$unix/ini/config-check.ini"
  # Started from its own folder: Windows (and wine) start no program by a full path
  # past 260 characters, but the kiosk's own paths beside it may be that long.
  (cd "$unix" && exec env LC_ALL=pt_BR.UTF-8 wine ./varnok.exe >/dev/null 2>"$work/folder.err") &
  folder_pid=$!
  # The session has ended: this kiosk's is the only window.
  timeout 30 xdotool search --sync --onlyvisible --name '^Varnok$' >/dev/null ||
    fail "no kiosk on screen from $folder: $(cat "$work/folder.err")"
  sleep 1
  scan 7890000000777
  grep -q $'Divis\xe3o por zero' "$unix/Log/$(basename "$log")" 2>/dev/null ||
    fail "the kiosk in $folder wrote no log line"
  xdotool key Escape
  sleep 1
  xdotool key Return
  wait "$folder_pid" || fail "the kiosk in $folder ended with $? after Sim"
  shown=$folder
  [ "${#shown}" -le 60 ] || shown="${folder:0:40}...\\Varnok"
  step "kiosk in $shown (${#folder} characters): settings read, log line in its Log folder"
done

# --- The Linux kiosk's start-up in the same run, for comparison.
linux_dir="$work/linux"
mkdir -p "$linux_dir/ini"
cp build/default/bin/varnok "$linux_dir/"
cp "$work/edited.ini" "$linux_dir/ini/config-check.ini"
launched=$(date +%s%N)
LC_ALL=pt_BR.UTF-8 QT_QPA_PLATFORM=xcb "$linux_dir/varnok" --report-first-paint \
  2>"$work/linux.err" &
linux_pid=$!
for _ in $(seq 1 100); do
  grep -q '^varnok-first-paint ' "$work/linux.err" && break
  sleep 0.1
done
marker=$(awk '/^varnok-first-paint / { sub(/\r$/, ""); print $2; exit }' "$work/linux.err")
linux_rss_kb=$(awk '/^VmRSS:/ { print $2 }' "/proc/$linux_pid/status")
kill "$linux_pid"
wait "$linux_pid" 2>/dev/null || true
[ -n "$marker" ] || fail "the Linux kiosk reported no first frame"
linux_ms=$(((marker - launched) / 1000000))
step "first frame: wine $paint_ms ms, Linux $linux_ms ms; resident at it: wine $((paint_rss_kb / 1024)) MB, Linux $((linux_rss_kb / 1024)) MB; wine after the scans $((scans_rss_kb / 1024)) MB"

# --- An upgrade in place, silent, while the kiosk runs: N+1 (the same build under the
# next version) replaces N, keeps the settings and Log\ byte for byte, leaves one entry in
# the installed programs and brings the kiosk back in the running session.
next_version="${version%.*}.$((${version##*.} + 1))"
VARNOK_MSI_VERSION="$next_version" bash scripts/package-windows --no-build >/dev/null
next_msi="$PWD/build/packages/varnok-$next_version-x64.msi"
mv "$next_msi" "$work/"
next_msi="$work/$(basename "$next_msi")"
cp "$log" "$work/log-before-upgrade"
# What Uninstall keys hold a product named Varnok, and their versions.
installed() {
  wine reg query 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall' /s 2>/dev/null |
    tr -d '\r' | awk '/^HKEY/ { key = $0 } /DisplayName.*Varnok/ { named[key] = 1 }
      /DisplayVersion/ { version[key] = $NF }
      END { for (key in named) print version[key] }' | sort
}
[ "$(installed)" = "$version" ] || fail "before the upgrade the installed programs show: $(installed)"
# The one kiosk window on screen and its process; "-" when there is none.
shown_kiosk() {
  local pid
  pid=$(xdotool search --onlyvisible --name '^Varnok$' getwindowpid 2>/dev/null | head -n 1)
  echo "${pid:--}"
}
LC_ALL=pt_BR.UTF-8 wine "C:\\Program Files\\Varnok\\varnok-session.exe" \
  >"$work/session.out" 2>"$work/kiosk.err" &
session_pid=$!
timeout 60 xdotool search --sync --onlyvisible --name '^Varnok$' >/dev/null ||
  fail "no kiosk on screen before the upgrade: $(cat "$work/session.out" "$work/kiosk.err")"
sleep 1
old_kiosk=$(shown_kiosk)
[ "$old_kiosk" != - ] || fail "no kiosk process on screen before the upgrade"
# Which kiosk is on screen, every 20 ms, until the test is done with it.
(while :; do
  echo "$(date +%s%N) $(shown_kiosk)"
  sleep 0.02
done) >"$work/screen.log" &
watcher_pid=$!
upgrade_start=$(date +%s%N)
wine msiexec /i "$(winepath -w "$next_msi")" /qn || fail "the upgrade ended with $?"
upgrade_ms=$((($(date +%s%N) - upgrade_start) / 1000000))
new_kiosk=-
for _ in $(seq 1 300); do
  new_kiosk=$(shown_kiosk)
  [ "$new_kiosk" != - ] && [ "$new_kiosk" != "$old_kiosk" ] && break
  sleep 0.1
done
sleep 0.5
kill "$watcher_pid"
wait "$watcher_pid" 2>/dev/null || true
[ "$new_kiosk" != - ] && [ "$new_kiosk" != "$old_kiosk" ] ||
  fail "no new kiosk on screen 30 s after the upgrade: $(tail -n 5 "$work/kiosk.err")"
! kill -0 "$old_kiosk" 2>/dev/null || fail "the kiosk of $version still runs after the upgrade"
# The old session stepped aside with status 0; its relay started the new one.
status=0
wait "$session_pid" || status=$?
session_pid=""
[ "$status" -eq 0 ] || fail "the session of $version ended with $status at the upgrade"
# The new kiosk runs the varnok.exe that the upgrade installed.
mapped=$(awk '/varnok\.exe/ { print $5, $6, $7; exit }' "/proc/$new_kiosk/maps")
[ "$mapped" = "$(stat -c %i "$dir/varnok.exe") $dir/varnok.exe" ] ||
  fail "the new kiosk maps $mapped"
[ "$(installed)" = "$next_version" ] || fail "after the upgrade the installed programs show: $(installed)"
cmp -s "$dir/ini/config-check.ini" "$work/edited.ini" || fail "the upgrade changed the settings"
cmp -s "$log" "$work/log-before-upgrade" || fail "the upgrade changed $log"
[ "$(cd "$dir/Log" && ls)" = "$(basename "$log")" ] || fail "Log\\ after the upgrade: $(ls "$dir/Log")"
# Off screen: from the last sample that showed the old kiosk to the first that showed the new.
off_ms=$(awk -v old="$old_kiosk" -v new="$new_kiosk" '
  $2 == old { last_old = $1 } $2 == new && !first_new { first_new = $1 }
  END { if (last_old && first_new) print int((first_new - last_old) / 1000000) }' "$work/screen.log")
[ -n "$off_ms" ] || fail "the screen samples show no change from kiosk $old_kiosk to $new_kiosk"
relay=$(winepath -u "$(wine cmd /c echo %TEMP% | tr -d '\r')")/varnok-session-upgrade.exe
[ ! -e "$relay" ] || fail "the new session left the relay $relay"
shoot after-upgrade
step "upgraded $version to $next_version in place in $upgrade_ms ms: one entry in the installed programs, settings and Log\\ unchanged, kiosk off screen $off_ms ms (a new varnok.exe of $next_version, in the same session)"

# --- A downgrade is refused by the launch condition that carries its message, and N+1
# stays installed and on screen. (Wine's msi does not write a launch condition's text into
# the /l*v log, as Windows' does: the test reads it from the package, beside the log's
# account of which action failed.)
status=0
wine msiexec /i "$(winepath -w "$msi")" /qn /l*v "$(winepath -w "$work/downgrade.log")" || status=$?
[ "$status" -ne 0 ] || fail "the downgrade to $version was accepted"
grep -q 'LaunchConditions\. Return value 0\.' "$work/downgrade.log" ||
  fail "the refused downgrade logged: $(tr -d '\r' <"$work/downgrade.log" | grep '^Action ended')"
msiinfo export "$msi" LaunchCondition | tr -d '\r' |
  grep -qx $'NOT WIX_DOWNGRADE_DETECTED\tA newer version of Varnok is already installed.' ||
  fail "the package's launch conditions: $(msiinfo export "$msi" LaunchCondition)"
[ "$(installed)" = "$next_version" ] || fail "after the downgrade the installed programs show: $(installed)"
[ "$(shown_kiosk)" = "$new_kiosk" ] || fail "the kiosk on screen changed at the refused downgrade"
step "downgrade to $version refused by its launch condition (\"A newer version of Varnok is already installed.\", msiexec status $status); $next_version stays, its kiosk on screen"

# The new session ends as every session does, with Esc and Sim.
session_pid=$(pgrep -f 'Program Files.Varnok.varnok-session\.exe' | head -n 1)
[ -n "$session_pid" ] || fail "no session runs the new kiosk"
close_with_sim || fail "the new session did not end after Sim"
session_pid=""
wine msiexec /x "$(winepath -w "$next_msi")" /qn || fail "msiexec /x ended with $?"
left=$(cd "$dir" && find . -type f | sort | tr '\n' ' ')
[ "$left" = "./Log/$(basename "$log") ./ini/config-check.ini " ] || fail "the uninstall left: $left"
cmp -s "$dir/ini/config-check.ini" "$work/edited.ini" || fail "the uninstall changed the settings"
step "uninstalled: only $left remain"

report_end
