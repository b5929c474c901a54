#!/usr/bin/env bash
# Checks the Debian packages of a build: lintian on all three, systemd-analyze verify on
# the units against the packages' own files, and promtool on the installed alert
# rules.
#
#   bash tests/packages/check.sh BUILD_DIR         (a build of the default preset)
#   ctest --preset integration -R packages-check   (the same, CMake passing the folder)
#
# lintian fails on any error or warning except the two kept on purpose
# (docs/install-debian.md): maintainer-script-calls-systemctl (removing a package
# disables a unit that staff enabled with systemctl, which deb-systemd-helper does not
# know of) and no-manual-page (the tools' usage is in --help, and each package's page is
# in /usr/share/doc).
set -euo pipefail
[ $# -eq 1 ] || { echo "usage: tests/packages/check.sh BUILD_DIR" >&2; exit 2; }
build_dir=$1

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

(cd "$build_dir" && cpack -B "$work/cpack" >/dev/null)
debs=("$work"/cpack/*.deb)
[ "${#debs[@]}" -eq 3 ] || { echo "check-packages: expected 3 packages, got ${#debs[@]}" >&2; exit 1; }

lintian --fail-on error,warning \
  --suppress-tags maintainer-script-calls-systemctl,no-manual-page "${debs[@]}" \
  2> >(grep -v '^running with root privileges' >&2)
echo "check-packages: lintian passed on $(basename -a "${debs[@]}" | tr '\n' ' ')"

# systemd-analyze looks for the units' programs and the targets they name inside the
# root it is given: the two packages unpacked over a copy of this system's unit folder.
root="$work/root"
mkdir -p "$root/lib/systemd/system"
cp -a /lib/systemd/system/. "$root/lib/systemd/system/"
for deb in "${debs[@]}"; do
  dpkg-deb -x "$deb" "$root"
done
units=(/lib/systemd/system/varnok-kiosk.service /lib/systemd/system/varnok-store-server.service
  /lib/systemd/system/varnok-update.service /lib/systemd/system/varnok-update-window.service
  /lib/systemd/system/varnok-update.timer)
if ! output=$(systemd-analyze verify --root="$root" "${units[@]}" 2>&1) || [ -n "$output" ]; then
  echo "$output" >&2
  echo "check-packages: systemd-analyze verify failed" >&2
  exit 1
fi
echo "check-packages: systemd-analyze verify passed on ${units[*]##*/}"

rules="$root/etc/prometheus/varnok/varnok.rules.yml"
promtool check rules "$rules" >/dev/null || { echo "check-packages: promtool check rules failed" >&2; exit 1; }
echo "check-packages: promtool check rules passed on /etc/prometheus/varnok/varnok.rules.yml"
