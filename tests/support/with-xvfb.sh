#!/usr/bin/env bash
# Runs a command on a virtual screen of its own (xvfb.sh) and ends the screen with it:
#
#   bash tests/support/with-xvfb.sh WIDTHxHEIGHTxDEPTH COMMAND...
#
# Exits with the command's status.
set -euo pipefail
[ $# -ge 2 ] || { echo "usage: with-xvfb.sh WIDTHxHEIGHTxDEPTH COMMAND..." >&2; exit 2; }
source "$(dirname "$0")/xvfb.sh"
size=$1
shift
work=$(mktemp -d)
trap 'stop_xvfb; rm -rf "$work"' EXIT
start_xvfb "$size" "$work"
status=0
"$@" || status=$?
exit "$status"
