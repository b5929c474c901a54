# The pass/fail report of an integration test's shell script. Sourced (bash):
#
#   report_start NAME     names the test on each line it prints and starts its clock; a
#                         command that fails under `set -e` says its line on the way out
#   step TEXT             one line of what was checked or measured
#   check TEXT COMMAND... runs COMMAND; when it fails, a FAILED line with TEXT, counted,
#                         and the test goes on
#   failed TEXT           a FAILED line, counted, and the test goes on
#   fail TEXT             a FAILED line, and the test ends at once (exit 1): for a step
#                         the later ones need
#   report_end            the summary line, "NAME: passed in S s" or "NAME: FAILED (N of
#                         its checks) in S s", and the test ends: status 0 when nothing
#                         failed, else 1
#
# FAILED lines go to standard error, the rest to standard output.

report_name=test
report_started=$(date +%s)
report_failed=0

report_start() {
  report_name=$1
  report_started=$(date +%s)
  report_failed=0
  trap 'echo "$report_name: FAILED at line $LINENO: $BASH_COMMAND" >&2' ERR
}

step() { echo "$report_name: $*"; }

failed() {
  echo "$report_name: FAILED: $*" >&2
  report_failed=$((report_failed + 1))
}

check() {
  local text=$1
  shift
  "$@" || failed "$text"
}

fail() {
  echo "$report_name: FAILED: $*" >&2
  exit 1
}

report_end() {
  local seconds=$(($(date +%s) - report_started))
  if [ "$report_failed" -eq 0 ]; then
    echo "$report_name: passed in $seconds s"
    exit 0
  fi
  echo "$report_name: FAILED ($report_failed of its checks) in $seconds s" >&2
  exit 1
}
