#!/usr/bin/env bash
# The hostile-server matrix, run through the real kiosk window under Xvfb: for each case
# a scale label is typed whose lookup the misbehaving server (varnok-hostile-server)
# answers badly, then an ordinary scale label that it answers well.
#
#   bash tests/kiosk/hostile-servers.sh KIOSK HOSTILE_SERVER   (the two programs as built)
#   ctest --preset integration -R kiosk-hostile-servers         (the same, CMake passing them)
#
# A case passes when the kiosk did what its rules say: a product shown is seen by the
# check record that only follows a shown product; the error log gains the expected
# number of lines, none longer than the log's cut; the next ordinary scan is shown and
# reported; the kiosk is still running. Two cases wait out the real 30-second limits,
# so the whole run takes about two minutes. Exit status 0 when every case passed.
set -euo pipefail
[ $# -eq 2 ] || { echo "usage: tests/kiosk/hostile-servers.sh KIOSK HOSTILE_SERVER" >&2; exit 2; }
kiosk=$1
hostile_server=$2
source "$(dirname "$0")/../support/kiosk-window.sh"
kiosk_window_work

# The server reads its "refuse" and "accept" commands from a pipe we hold open.
mkfifo "$work/control"
"$hostile_server" --port 0 <"$work/control" >"$work/server.log" 2>&1 &
server_pid=$!
exec 3>"$work/control"
port=$(listening_port "$server_pid" "$work/server.log")

start_kiosk_window "$kiosk" "$work" "$port" P

scan() {
  local code=$1 keys=() c
  for ((c = 0; c < ${#code}; c++)); do keys+=("${code:c:1}"); done
  xdotool key --window "$window" --delay 5 "${keys[@]}" Return
}
checks() { grep -c "^request //app/salvarProdutoCheck $1\$" "$work/server.log" || true; }
log_lines() { { cat "$work"/Log/*.txt 2>/dev/null || true; } | wc -l; }
longest_log_line() {
  { cat "$work"/Log/*.txt 2>/dev/null || true; } | awk '{ if (length($0) > m) m = length($0) } END { print m + 0 }'
}

normal_label=2099900012508
normal_code=0000000000999
failed=0
passed=0
printf '%-3s %-34s %-6s %-5s %-8s %s\n' case what shown log seconds result
run_case() {
  local number=$1 what=$2 want_shown=$3 want_log=$4
  local label code before_log before_checks before_normal start shown gained seconds result
  label="200${number}00012508"
  code="00000000000${number}"
  before_log=$(log_lines)
  before_checks=$(checks "$code")
  before_normal=$(checks "$normal_code")
  start=$(date +%s%N)
  if [ "$number" = 01 ]; then
    echo refuse >&3
    sleep 0.3
    scan "$label"
    sleep 1
    echo accept >&3
    sleep 0.3
  else
    scan "$label"
  fi
  scan "$normal_label"
  for _ in $(seq 1 900); do
    [ "$(checks "$normal_code")" -gt "$before_normal" ] && break
    kill -0 "$kiosk_pid" 2>/dev/null || break
    sleep 0.1
  done
  seconds=$(( ($(date +%s%N) - start) / 1000000000 ))
  shown=no
  [ "$(checks "$code")" -gt "$before_checks" ] && shown=yes
  gained=$(( $(log_lines) - before_log ))
  result=ok
  [ "$shown" = "$want_shown" ] || result="FAILED (shown: $want_shown expected)"
  [ "$gained" = "$want_log" ] || result="FAILED (log lines: $want_log expected)"
  [ "$(checks "$normal_code")" -gt "$before_normal" ] || result="FAILED (the next scan was not shown)"
  kill -0 "$kiosk_pid" 2>/dev/null || result="FAILED (the kiosk is gone)"
  printf '%-3s %-34s %-6s %-5s %-8s %s\n' "$number" "$what" "$shown" "$gained" "$seconds" "$result"
  if [ "$result" = ok ]; then passed=$((passed + 1)); else failed=$((failed + 1)); fi
}

run_case 01 "refused connection" no 0
run_case 02 "accepted, never answered" no 0
run_case 03 "slow steady answer" yes 0
run_case 04 "slow drip past the total limit" no 0
run_case 05 "status 204" no 1
run_case 06 "status 206" no 0
run_case 07 "status 404" no 0
run_case 08 "status 500" no 0
run_case 09 "redirect loop" no 0
run_case 10 "100 MB body" no 1
run_case 11 "invalid UTF-8 in a name" yes 0
run_case 12 "byte-order mark" yes 0
run_case 13 "array nested 100,000 deep" no 1
run_case 14 "top-level array" no 1
run_case 15 "7 MB top-level array" no 1
run_case 16 "success false with a message" no 0
run_case 17 "success as the text \"true\"" yes 0
run_case 18 "Content-Length past the body, close" no 0
run_case 19 "not HTTP" no 0
run_case 20 "reset in the middle of the body" no 0
run_case 21 "5,000-character name" yes 0
run_case 22 "HTML tags, right-to-left, emoji" yes 0
run_case 23 "8 MiB of [1,1,...] as data" no 1
run_case 24 "8 MiB of [[],[],...] as data" no 1

longest=$(longest_log_line)
log_bytes=0
[ -d "$work/Log" ] && log_bytes=$(du -sb "$work/Log" | cut -f1)
echo "hostile-servers: log folder $log_bytes bytes, longest line $longest characters"
if [ "$longest" -gt 4100 ]; then
  echo "hostile-servers: a log line is longer than the log's cut" >&2
  failed=$((failed + 1))
fi
echo "hostile-servers: resident memory of the kiosk at the end $(awk '/^VmRSS:/ { print $2 }' "/proc/$kiosk_pid/status") kB, at its peak $(awk '/^VmHWM:/ { print $2 }' "/proc/$kiosk_pid/status") kB"
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
