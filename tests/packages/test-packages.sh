#!/usr/bin/env bash
# Builds the two Debian packages (scripts/package) and tries them in a bare Debian 12
# root (bare-root.sh), the way a store uses them: test-installed.sh
# installs them with apt, starts the installed store server as its own user through its
# unit's command line (systemd does not run in the root), runs the installed
# varnok-session on Xvfb as user varnok, types scans with xdotool and checks the screen,
# the server's requests and database and the log; then reinstall, remove and purge.
# Screenshots land in build/test-packages/. Run as root; prints the time it took.
#   KEEP_ROOT=1 keeps the root for a look afterwards.
set -euo pipefail
cd "$(dirname "$0")/../.."
source tests/packages/bare-root.sh
source tests/support/report.sh

[ "$(id -u)" -eq 0 ] || { echo "test-packages: run as root" >&2; exit 2; }
report_start test-packages
bash scripts/package
root=$(bare_root_unpack)
if [ "${KEEP_ROOT:-0}" != 1 ]; then
  trap 'bare_root_remove "$root"' EXIT
fi
mkdir -p "$root/debs" "$root/results"
cp build/packages/*.deb "$root/debs/"
# The scripts keep their places beside each other: measure-kiosk and test-installed.sh
# source tests/support/.
mkdir -p "$root/debs/bench" "$root/debs/tests/support"
cp tests/packages/test-installed.sh "$root/debs/"
cp bench/measure-kiosk "$root/debs/bench/"
cp tests/support/*.sh "$root/debs/tests/support/"
for deb in build/packages/*.deb; do
  step "$(basename "$deb"): $(stat -c %s "$deb") bytes"
done

check "the installed packages (test-installed.sh, its lines above)" bare_root_run "$root" bash /debs/test-installed.sh
mkdir -p build/test-packages
cp "$root"/results/*.png build/test-packages/ 2>/dev/null || true
step "screenshots in build/test-packages/"
report_end
