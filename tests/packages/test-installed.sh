#!/bin/bash
# The installed packages, tried as a store would use them. Runs inside a bare Debian 12
# root (test-packages.sh puts it there) with the two packages in /debs; writes its
# screenshots to /results. Every step prints what it checked; the first failure stops it.
set -euo pipefail
source /debs/tests/support/report.sh
report_start installed

expect_file_line() {
  grep -qxF -- "$2" "$1" || fail "$1 has no line '$2'"
}

kiosk_deb=$(ls /debs/varnok_*_amd64.deb)
server_deb=$(ls /debs/varnok-store-server_*_amd64.deb)

# --- Install: apt must bring every runtime dependency by itself.
apt-get update -qq
start=$(date +%s)
apt-get install -y -qq "$kiosk_deb" "$server_deb" >/tmp/install.log 2>&1 ||
  { cat /tmp/install.log; fail "apt-get install of the two packages"; }
step "installed both packages with apt in $(($(date +%s) - start)) s"
for program in /opt/varnok/bin/varnok /opt/varnok/bin/varnok-request /opt/varnok/bin/varnok-json \
  /usr/bin/varnok-store-server; do
  if ldd "$program" | grep -q 'not found'; then
    ldd "$program"
    fail "$program misses a shared library"
  fi
done
# Qt loads its X11 platform plugin at run time; nothing links it.
[ -f /usr/lib/x86_64-linux-gnu/qt6/plugins/platforms/libqxcb.so ] || fail "no Qt xcb plugin"
command -v Xorg >/dev/null || fail "no X server"
step "every program finds its libraries; the Qt xcb plugin and Xorg are there"

[ "$(readlink /opt/varnok/bin/ini/config-check.ini)" = /etc/varnok/config-check.ini ] ||
  fail "ini/config-check.ini is no link to /etc/varnok/config-check.ini"
[ "$(readlink /opt/varnok/bin/Log)" = /var/log/varnok ] || fail "Log is no link to /var/log/varnok"
[ "$(stat -c %U /var/log/varnok)" = varnok ] || fail "/var/log/varnok is not the varnok user's"
[ "$(stat -c %U /var/lib/varnok-store-server)" = varnok-store ] ||
  fail "/var/lib/varnok-store-server is not the server user's"
[ "$(readlink -f /usr/bin/varnok-request)" = /opt/varnok/bin/varnok-request ] ||
  fail "varnok-request is not on the PATH"
step "links, users and folders are in place"

# --- Tools for the test itself, installed only after the packages' own dependencies.
apt-get install -y -qq xvfb xdotool x11-utils imagemagick sqlite3 systemd >/tmp/tools.log 2>&1 ||
  { cat /tmp/tools.log; fail "installing the test tools"; }

source /debs/tests/support/ports.sh
source /debs/tests/support/store-server.sh
port=$(free_port) || fail "no free port"

# --- The store server, started through its unit's own command line as its own user
# (systemd does not run in this root). The port goes where a store would set it.
sed -i "s/^VARNOK_STORE_PORT=.*/VARNOK_STORE_PORT=$port/" /etc/default/varnok-store-server
unit=/lib/systemd/system/varnok-store-server.service
user=$(sed -n 's/^User=//p' "$unit")
exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
set -a
source /etc/default/varnok-store-server
set +a
eval "server_command=($exec_start)"
server_pid=""
start_server() {
  runuser -u "$user" -- "${server_command[@]}" >>/tmp/server.log 2>&1 &
  server_pid=$!
  for _ in $(seq 1 100); do
    grep -q "^listening on http://127.0.0.1:$port$" /tmp/server.log && return 0
    kill -0 "$server_pid" 2>/dev/null || { cat /tmp/server.log; fail "the server did not start"; }
    sleep 0.1
  done
  fail "the server did not listen on port $port"
}
start_server
step "store server runs as $user: ${server_command[*]}"

# A product without a price: with Tipo T its lookup fails and writes a log line. It is
# imported while the server runs, the way docs/store-server.md says.
printf 'codigo,nome,preco_venda,id\n7890000000777,Brinde,0,777\n' >/tmp/brinde.csv
chmod 644 /tmp/brinde.csv
runuser -u "$user" -- varnok-store-server --db /var/lib/varnok-store-server/store.db \
  --import /tmp/brinde.csv 2>/tmp/import.log || { cat /tmp/import.log; fail "the import"; }
expect_file_line /tmp/import.log "/tmp/brinde.csv: imported 1 products, refused 0 lines"
step "imported a CSV into the running server's database"

# --- varnok-request checks the server and the token, as an installer would.
reply=$(varnok-request --host 127.0.0.1 --port "$port" --store quorvel /app/buscaProduto \
  '{"cnpj":"quorvel","codigo":"7891234567895"}')
[ "$reply" = $'true\n[{"id":1001,"nome":"Arroz 5kg","preco_venda":21.9}]' ] ||
  fail "varnok-request printed: $reply"
step "varnok-request: the server accepts the kiosk's token"

# --- The kiosk session on a virtual screen, as the kiosk's user.
sed -i "s/^Host=.*/Host=127.0.0.1/; s/^Porta=.*/Porta=$port/" /etc/varnok/config-check.ini
session_pid=""
display=""
start_session() {
  : >/tmp/session.log
  runuser -u varnok -- /opt/varnok/bin/varnok-session --xvfb >/tmp/session.log 2>&1 &
  session_pid=$!
  local line=""
  for _ in $(seq 1 100); do
    line=$(grep -m1 '^varnok-session: display ' /tmp/session.log || true)
    [ -n "$line" ] && break
    kill -0 "$session_pid" 2>/dev/null || { cat /tmp/session.log; fail "the session ended"; }
    sleep 0.1
  done
  [ -n "$line" ] || fail "the session named no display"
  display=$(echo "$line" | sed 's/^varnok-session: display \([^,]*\), .*/\1/')
  export DISPLAY="$display" XAUTHORITY=${line##*authority }
  window=$(timeout 20 xdotool search --sync --name '^Varnok$' | head -n 1)
  [ -n "$window" ] || fail "no kiosk window on $display"
  # The label heights are set half a second after activation.
  sleep 1.5
}
# Waits up to 5 s for the session to end and sets $status to its exit status.
wait_for_session() {
  for _ in $(seq 1 50); do
    kill -0 "$session_pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -0 "$session_pid" 2>/dev/null && fail "the session did not end"
  status=0
  wait "$session_pid" || status=$?
}
# The kiosk on screen, as the session last named it (a second one waits hidden).
on_screen() { sed -n 's/^varnok-session: kiosk on screen (pid \([0-9]*\))$/\1/p' /tmp/session.log | tail -n 1; }
scan() {
  xdotool type --delay 15 "$1"
  xdotool key Return
  sleep 1
}
server_lines=$(wc -l </tmp/server.log)
start_session
step "session: $(cat /tmp/session.log)"
kiosk_pid=$(on_screen)
[ -n "$kiosk_pid" ] && [ "$(stat -c %U "/proc/$kiosk_pid")" = varnok ] || fail "no kiosk process of user varnok"
[ "$(pgrep -u varnok -x varnok | wc -l)" -eq 2 ] || fail "no standby kiosk beside the one on screen"

mkdir -p /results
import -window root /results/installed-start.png
scan 7891234567895
import -window root /results/installed-product.png
scan 2045600012508
import -window root /results/installed-scale-label.png
# The banner is navy, and each result changed the lines below it.
banner=$(convert /results/installed-product.png -format '%[pixel:p{20,20}]' info:)
[ "$banner" = "srgb(0,0,128)" ] || fail "the banner's colour is $banner"
for shot in product scale-label; do
  changed=$(compare -metric AE /results/installed-start.png "/results/installed-$shot.png" \
    null: 2>&1 || true)
  [ "${changed%% *}" -gt 1000 ] || fail "the $shot scan changed only $changed pixels"
done
step "screenshots: navy banner, and the product and the scale label each changed $changed+ pixels"

# The kiosk's requests are the server's lines since the session started.
requests=$(server_requests /tmp/server.log "$server_lines")
[ "$requests" = "POST //app/buscaProduto 200 7891234567895
POST //app/buscaProduto 200 0000000000456
POST //app/salvarProdutoCheck 200 0000000000456" ] || fail "the server got: $requests"
check=$(check_records /var/lib/varnok-store-server/store.db)
[ "$check" = "$scale_label_record" ] || fail "the stored check record is '$check'"
step "the server got both lookups and the check record, stored as $check"

# A product whose price is 0 cannot give a weight: the kiosk logs it in /var/log/varnok.
scan 7890000000777
log="/var/log/varnok/Erro_$(date +%d-%m-%Y).txt"
[ -f "$log" ] || fail "no day file $log"
# The day file is in Windows-1252.
logged=$(iconv -f WINDOWS-1252 -t UTF-8 "$log" | tr -d '\r')
[[ "$logged" == *" - Erro ao Realizar Consultar no Servidor - Divisão por zero ao calcular o peso (preço unitário 0)" ]] ||
  fail "the log holds: $logged"
[ "$(stat -c %U "$log")" = varnok ] || fail "$log is not the varnok user's"
step "the failed lookup's line is in $log: $logged"

# With the server stopped a scan is a failed exchange: nothing on screen, nothing logged,
# and the kiosk keeps running.
kill "$server_pid"
wait "$server_pid" || true
lines_before=$(wc -l <"$log")
scan 7891234567895
kill -0 "$kiosk_pid" || fail "the kiosk ended when the server was gone"
[ "$(wc -l <"$log")" -eq "$lines_before" ] || fail "a refused connection was logged"
step "server stopped: the scan was not answered, the kiosk runs on"
start_server

# Esc and "Sim" close the session with status 0: the service leaves it closed.
xdotool key Escape
sleep 1
import -window root /results/installed-exit-question.png
# The display may end before xdotool has let go of it.
xdotool key Return || true
wait_for_session
[ "$status" -eq 0 ] || fail "the session ended with $status after Sim"
step "Esc, Sim: the session ended with status 0"

# A crash: the standby kiosk comes on screen inside the same X server, and another waits.
# Five crashes within a minute fail the session (status 1), for the service to start anew.
start_session
xserver_pid=$(pgrep -u varnok -x Xvfb)
for crash in 1 2 3 4 5; do
  kiosk_pid=$(on_screen)
  kill -SEGV "$kiosk_pid"
  if [ "$crash" -lt 5 ]; then
    for _ in $(seq 1 50); do
      new_pid=$(on_screen)
      [ "$new_pid" != "$kiosk_pid" ] && xdotool search --onlyvisible --pid "$new_pid" --name '^Varnok$' >/dev/null &&
        break
      sleep 0.1
    done
    xdotool search --onlyvisible --pid "$new_pid" --name '^Varnok$' >/dev/null || fail "no kiosk on screen after crash $crash"
    [ "$(pgrep -u varnok -x Xvfb)" = "$xserver_pid" ] || fail "the X server ended with crash $crash"
    kill -0 "$session_pid" || fail "the session ended after crash $crash"
  fi
done
grep -qx 'varnok-session: the kiosk ended with status 139; showing the standby kiosk' /tmp/session.log ||
  fail "no restart line: $(cat /tmp/session.log)"
wait_for_session
[ "$status" -eq 1 ] || fail "the session ended with $status after five crashes"
grep -qx 'varnok-session: the kiosk ended with status 139, the 5th time within 60 seconds; giving up' \
  /tmp/session.log || fail "no reason given: $(cat /tmp/session.log)"
step "kiosk killed by SIGSEGV: back in the same X server 4 times, then the session gave up with status 1"

# An X server that cannot start: the session says why in one line and fails.
if runuser -u varnok -- env VARNOK_SESSION_SCREEN=no-such-size /opt/varnok/bin/varnok-session \
  --xvfb >/tmp/no-x.log 2>&1; then
  fail "a session without its X server succeeded"
fi
grep -qx 'varnok-session: the X server (Xvfb) could not start (exit status 1)' /tmp/no-x.log ||
  fail "no reason given: $(cat /tmp/no-x.log)"
step "an X server that cannot start: $(tail -n 1 /tmp/no-x.log)"

# A settings file that the kiosk's user cannot read counts as missing: the kiosk starts
# on the defaults (localhost:9000), so its scans do not reach this test's server.
chmod 600 /etc/varnok/config-check.ini
server_lines=$(wc -l </tmp/server.log)
start_session
scan 7891234567895
kill -0 "$(on_screen)" || fail "the kiosk ended with unreadable settings"
[ "$(wc -l </tmp/server.log)" -eq "$server_lines" ] ||
  fail "a kiosk with unreadable settings reached the server on port $port"
xdotool key Escape
sleep 1
xdotool key Return || true
wait_for_session
[ "$status" -eq 0 ] || fail "the session ended with $status"
chmod 644 /etc/varnok/config-check.ini
step "unreadable settings: the kiosk ran on its defaults and reached no server on port $port"

# --- The log's age limit: day files untouched for 90 days go.
touch -d '-100 days' /var/log/varnok/Erro_01-01-2000.txt
systemd-tmpfiles --clean /usr/lib/tmpfiles.d/varnok.conf
[ ! -e /var/log/varnok/Erro_01-01-2000.txt ] || fail "a 100-day-old file was kept"
[ -f "$log" ] || fail "today's file was removed"
step "systemd-tmpfiles --clean removed a 100-day-old day file and kept today's"

# --- Start to first frame and memory of the installed kiosk.
VARNOK_INSTALLED=1 bash /debs/bench/measure-kiosk 5 | tee /tmp/measure.log
grep -qx 'measure-kiosk: the store server answered 15 lookups (15 typed)' /tmp/measure.log ||
  fail "the measured kiosk lost scans"
read -r paint_ms paint_mb scans_mb < <(awk '$1 == "median" { print $2, $3, $4 }' /tmp/measure.log)
# The megabytes carry one decimal: awk compares them.
[ "$paint_ms" -lt 300 ] && awk -v a="$paint_mb" -v b="$scans_mb" 'BEGIN { exit !(a < 60 && b < 60) }' ||
  fail "the installed kiosk took $paint_ms ms to its first frame, $paint_mb/$scans_mb MB"
step "installed kiosk: first frame after $paint_ms ms, $paint_mb MB at it, $scans_mb MB after three scans (medians of 5)"

# --- The session is enabled by staff (systemctl works on the files without systemd).
systemctl enable varnok-kiosk.service 2>/dev/null
[ -L /etc/systemd/system/graphical.target.wants/varnok-kiosk.service ] ||
  fail "enable made no link"

# --- A store's edit of the settings survives a reinstall.
sed -i 's/^Usuario=.*/Usuario=7/' /etc/varnok/config-check.ini
apt-get install -y -qq --reinstall "$kiosk_deb" >/tmp/reinstall.log 2>&1 ||
  { cat /tmp/reinstall.log; fail "the reinstall"; }
expect_file_line /etc/varnok/config-check.ini "Usuario=7"
step "reinstall kept the edited Usuario=7"

kill "$server_pid"
wait "$server_pid" || true

# --- Remove keeps the settings and the logs; purge leaves nothing.
apt-get remove -y -qq varnok varnok-store-server >/tmp/remove.log 2>&1 ||
  { cat /tmp/remove.log; fail "apt-get remove"; }
expect_file_line /etc/varnok/config-check.ini "Usuario=7"
[ -f "$log" ] || fail "remove deleted the log"
[ -f /var/lib/varnok-store-server/store.db ] || fail "remove deleted the database"
[ ! -e /etc/systemd/system/graphical.target.wants/varnok-kiosk.service ] ||
  fail "the removed session stays enabled"
step "remove kept the settings, the log and the database, and disabled the session"
apt-get purge -y -qq varnok varnok-store-server >/tmp/purge.log 2>&1 ||
  { cat /tmp/purge.log; fail "apt-get purge"; }
left=$(find / -xdev \( -path /proc -o -path /sys -o -path /dev -o -path /debs -o -path /results \
  -o -path /var/cache/apt \) -prune -o -name '*varnok*' -print)
[ -z "$left" ] || fail "purge left: $left"
if grep -h varnok /etc/passwd /etc/group /etc/shadow /etc/gshadow; then
  fail "purge left the users"
fi
step "purge left no file, folder, link or user named varnok"
report_end
