#!/usr/bin/env bash
# Runs a Windows program under wine in the project's test prefix (ctest's cross-compiling
# emulator, and the Windows scripts). The prefix is made once per machine and wine
# version, under /var/cache/varnok/wine/; WINEPREFIX set by the caller wins.
#   tests/windows/wine-run.sh PROGRAM.exe [ARGUMENTS...]
# The program's standard output passes straight through. Its standard error, with wine's
# own error messages (WINEDEBUG=-all,err+all: wine's "err:" lines, not its "fixme:" ones),
# is printed after it ends, at most 16 KiB from each end. When it fails, a last line says
# how it ended.
#   VARNOK_WINE_LOG=FILE: a log the program writes itself (a Qt Test program's, which
#   under Windows sends its standard output to the debugger), printed as it is written,
#   so that a run stopped by a time-out still shows how far it got: up to 256 KiB, then
#   its last 16 KiB once the program has ended.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
if [ -z "${WINEPREFIX:-}" ]; then
  WINEPREFIX="$(bash "$here/wine-prefix.sh")"
  export WINEPREFIX
fi
export WINEDEBUG="${WINEDEBUG:--all,err+all}"
# No Mono or Gecko installer dialogs: nothing here needs .NET or an HTML engine.
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"

work="$(mktemp -d "${TMPDIR:-/tmp}/varnok-wine-run.XXXXXX")"
trap 'rm -rf "$work"' EXIT
log="${VARNOK_WINE_LOG:-}"
[ -z "$log" ] || rm -f "$log"

limit=16384
print_bounded() { # FILE TITLE
  local size
  size=$(stat -c %s "$1")
  [ "$size" -gt 0 ] || return 0
  echo "--- $2"
  if [ "$size" -le $((2 * limit)) ]; then
    cat "$1"
  else
    head -c "$limit" "$1"
    printf '\n[... %d bytes left out ...]\n' $((size - 2 * limit))
    tail -c "$limit" "$1"
  fi
  echo "--- end of $2"
}

# Standard error goes to a file, not a pipe: wineserver and the desktop process that
# this program may start keep it open after the program ends, and a pipe would wait
# for them.
status=0
if [ -z "$log" ]; then
  wine "$@" 2>"$work/stderr" || status=$?
else
  stream_limit=262144
  wine "$@" 2>"$work/stderr" &
  wine_pid=$!
  echo "--- $(basename "$log"), as written"
  tail -n +1 -s 0.2 -F --pid="$wine_pid" "$log" 2>/dev/null | head -c "$stream_limit" || true
  wait "$wine_pid" || status=$?
  if [ ! -f "$log" ]; then
    echo "wine-run: the program wrote no $log"
  elif [ "$(stat -c %s "$log")" -gt "$stream_limit" ]; then
    printf '\n[... %d bytes, the last %d of them:]\n' "$(stat -c %s "$log")" "$limit"
    tail -c "$limit" "$log"
  fi
  echo "--- end of $(basename "$log")"
fi
print_bounded "$work/stderr" "standard error of $(basename "$1") and wine" >&2

if [ "$status" -ne 0 ]; then
  # Wine hands on only the low byte of the Windows exit code. After an unhandled
  # exception (wine's "Unhandled" line, or Qt Test's "A crash occurred") that byte is the
  # last one of its NTSTATUS; otherwise it is the program's own status.
  case "$status" in
    5) ntstatus="0xC0000005, an access violation" ;;
    9) ntstatus="0xC0000409, a fast fail or a stack buffer overrun" ;;
    29) ntstatus="0xC000001D, an illegal instruction" ;;
    116) ntstatus="0xC0000374, a corrupted heap" ;;
    148) ntstatus="0xC0000094, an integer division by zero" ;;
    253) ntstatus="0xC00000FD, a stack overflow" ;;
    *) ntstatus="" ;;
  esac
  meaning="the program's own status: GoogleTest's 1 for a failed case, Qt Test's number of failed cases"
  if [ "$status" -eq 3 ]; then
    meaning="abort(): a failed assertion, qFatal or std::terminate (or 3 failed Qt Test cases)"
  elif [ "$status" -ge 124 ] && [ "$status" -le 143 ] && [ -z "$ntstatus" ]; then
    meaning="wine was stopped from outside (a time-out or a signal)"
  fi
  if grep -q -e '^wine: Unhandled' "$work/stderr" || grep -q -s 'A crash occurred' "$log"; then
    meaning="an unhandled exception${ntstatus:+: $ntstatus}"
  elif [ -n "$ntstatus" ]; then
    meaning="$meaning; or, after a crash, $ntstatus"
  fi
  if grep -q 'X connection to .* broken' "$work/stderr"; then
    meaning="$meaning; the display went away under it"
  fi
  echo "wine-run: $(basename "$1") ended with status $status: $meaning" >&2
fi
exit "$status"
