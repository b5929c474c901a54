#!/usr/bin/env bash
# Soak test of the real kiosk window: N scans typed with xdotool under Xvfb against the
# demo store server, as a barcode scanner types them (digits, then Enter).
#
#   bash tests/kiosk/soak.sh KIOSK STORE_SERVER [N]   (the two programs as built; N scans,
#                                                     default 2000, the release check 10000)
#   ctest --preset integration -R kiosk-soak          (the same, CMake passing them)
#   SOAK_SCANS=10000                                  N through ctest
#   SOAK_KEY_DELAY_MS=3                               pause between typed keys
#
# The scans cycle through an ordinary code, a scale label (lookup and check record),
# an EAN-8 typed short and completed by Enter, and a code the catalogue lacks. Every
# 500 scans it prints the kiosk's resident memory once the server has answered all of
# them. At the end it compares the lookups and check records the server received with
# those typed (nothing lost, nothing doubled, in order; when not, both lists and the
# server's log are kept in soak/ of the working folder) and prints the log folder's
# size. It exits non-zero when a scan was lost or doubled, or when the resident memory
# after the first 500 scans (the warm-up) grows by more than 1 MB.
set -euo pipefail
usage() {
  echo "usage: tests/kiosk/soak.sh KIOSK STORE_SERVER [N]" >&2
  exit 2
}
[ $# -eq 2 ] || [ $# -eq 3 ] || usage
kiosk=$1
store_server=$2
scans="${3:-${SOAK_SCANS:-2000}}"
delay="${SOAK_KEY_DELAY_MS:-3}"
batch=500
[[ "$scans" =~ ^[0-9]+$ ]] && [ "$scans" -gt 0 ] || usage
source "$(dirname "$0")/../support/kiosk-window.sh"
kiosk_window_work

start_store_server "$store_server" "$work"

start_kiosk_window "$kiosk" "$work" "$port" T

# What is typed for scan i, and the code the server is asked for.
typed=(7891234567895 2045600012508 78910003 7890000000001)
looked_up=(7891234567895 0000000000456 0000078910003 7890000000001)

rss_kb() { awk '/^VmRSS:/ { print $2 }' "/proc/$kiosk_pid/status"; }
lookups() { grep -c ' POST //app/buscaProduto ' "$work/server.log" || true; }

: >"$work/expected-lookups"
: >"$work/expected-checks"
done_scans=0
warm_rss=""
max_rss=0
start=$(date +%s)
printf '%8s %10s %8s\n' scans rss-kB seconds
while [ "$done_scans" -lt "$scans" ]; do
  count=$((scans - done_scans < batch ? scans - done_scans : batch))
  # One xdotool run per batch: every digit and the Enter key as keys of their own (a
  # typed line feed would not be the Enter key, and "type" cannot be chained).
  keys=()
  for i in $(seq "$done_scans" $((done_scans + count - 1))); do
    k=$((i % 4))
    code=${typed[$k]}
    for ((c = 0; c < ${#code}; c++)); do keys+=("${code:c:1}"); done
    keys+=(Return)
    echo "${looked_up[$k]}" >>"$work/expected-lookups"
    [ "$k" -eq 1 ] && echo "${looked_up[$k]}" >>"$work/expected-checks"
  done
  if ! xdotool key --window "$window" --delay "$delay" "${keys[@]}"; then
    echo "soak: the kiosk window is gone after $done_scans scans" >&2
    tail -n 5 "$work/kiosk.err" >&2
    exit 1
  fi
  done_scans=$((done_scans + count))
  # The kiosk works through the typed keys in order; wait until the server saw them all.
  for _ in $(seq 1 600); do
    [ "$(lookups)" -ge "$done_scans" ] && break
    kill -0 "$kiosk_pid" 2>/dev/null || { echo "soak: the kiosk died" >&2; exit 1; }
    sleep 0.1
  done
  sleep 0.3
  rss=$(rss_kb)
  if [ -z "$warm_rss" ]; then
    warm_rss=$rss
  elif [ "$rss" -gt "$max_rss" ]; then
    max_rss=$rss
  fi
  printf '%8s %10s %8s\n' "$done_scans" "$rss" "$(($(date +%s) - start))"
done

# The server logs a request as "DATE TIME ADDRESS METHOD PATH STATUS CODE OUTCOME...";
# its fields are found from the method on, so that a change before it cannot empty them.
requests() {
  awk '{ for (i = 1; i + 3 <= NF; i++) if ($i == "POST") { print $(i + 1), $(i + 2), $(i + 3); next } }' \
    "$work/server.log"
}
requests | awk '$1 == "//app/buscaProduto" { print $3 }' >"$work/got-lookups"
requests | awk '$1 == "//app/salvarProdutoCheck" { print $3 }' >"$work/got-checks"
failed=0
for kind in lookups checks; do
  expected=$(wc -l <"$work/expected-$kind")
  got=$(wc -l <"$work/got-$kind")
  if cmp -s "$work/expected-$kind" "$work/got-$kind"; then
    echo "soak: $kind: $got received of $expected typed, same codes in the same order"
  else
    echo "soak: $kind: $got received of $expected typed, NOT the same; first difference:" >&2
    diff "$work/expected-$kind" "$work/got-$kind" | head -n 5 >&2 || true
    mkdir -p soak
    cp "$work/expected-$kind" "$work/got-$kind" "$work/server.log" soak/
    echo "soak: both lists and the server's log are in $PWD/soak/" >&2
    failed=1
  fi
done
statuses=$(requests | awk '$1 ~ /^\/\/app\// { print $2 }' | sort | uniq -c | tr '\n' ' ')
echo "soak: server statuses: $statuses"
log_bytes=0
[ -d "$work/Log" ] && log_bytes=$(du -sb "$work/Log" | cut -f1)
echo "soak: log folder: $log_bytes bytes"
if [ -n "$warm_rss" ] && [ "$max_rss" -gt 0 ]; then
  growth=$((max_rss - warm_rss))
  echo "soak: resident memory after warm-up $warm_rss kB, highest later $max_rss kB (growth $growth kB)"
  if [ "$growth" -gt 1024 ]; then
    echo "soak: memory grew by more than 1 MB" >&2
    failed=1
  fi
fi
echo "soak: $scans scans in $(($(date +%s) - start)) s"
exit "$failed"
