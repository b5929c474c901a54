#!/usr/bin/env bash
# The kiosk image under QEMU with a build's packages: packs them (cpack) and runs
# test-appliance.sh on them, as root or through sudo. ctest runs it as
# image-appliance.
#
#   bash tests/image/appliance.sh BUILD_DIR
set -euo pipefail
[ $# -eq 1 ] || { echo "usage: tests/image/appliance.sh BUILD_DIR" >&2; exit 2; }
build_dir=$(cd "$1" && pwd)
cd "$(dirname "$0")/../.."

debs=$(mktemp -d)
trap 'rm -rf "$debs"' EXIT
(cd "$build_dir" && cpack -B "$debs" >/dev/null)
sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
"${sudo_cmd[@]}" env VARNOK_IMAGE_DEBS="$debs" bash tests/image/test-appliance.sh
