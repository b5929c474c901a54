#!/usr/bin/env bash
# Boots the kiosk image (scripts/make-image, with the demo store server in it) under QEMU
# on UEFI (OVMF) and checks it from outside, as a person at the kiosk would: it boots to
# the kiosk by itself, scans typed on the VM's keyboard show their results and reach the
# server, a crashed kiosk is back on screen within 2 s, Esc and "Sim" leave it closed with
# a login prompt, the start limit ends a crash loop, settings edited on the FAT partition
# apply at the next boot, and after a reboot and a power cut the kiosk, the log and the
# store's database are back, and on a PC without display hardware the start limit ends
# the loop with its reason under the unit. Flashed onto a larger disk, its root fills it
# at the first boot; staff log in over SSH with the keys on its FAT partition (and only
# while they are there), and at the console with the password whose hash its settings
# hold. It follows the chain's suite, served by the test on 127.0.0.1 (scripts/publish):
# up to a new release, down after a roll-back, and back by itself from a broken one.
# Four boots (tests/image/appliance_test.py checks).
#
#   bash tests/image/test-appliance.sh   (as root; screenshots land in build/test-appliance/)
#
#   VARNOK_QEMU_ACCEL=kvm   use KVM (the default is TCG: this machine's KVM cannot run a
#                           stock Debian kernel)
#   VARNOK_IMAGE_DEBS=DIR   image of the packages in DIR, not built anew
#   KEEP_WORK=1             keeps the VM's disk and logs for a look afterwards
#
# The test's copy of the image also runs a root shell on a virtio serial port that only
# this test's QEMU has, through which it reads what a person cannot see on the screen:
# the server's journal and database, the log, the processes and their memory.
set -euo pipefail
cd "$(dirname "$0")/../.."
source tests/support/report.sh

[ "$(id -u)" -eq 0 ] || { echo "test-appliance: run as root" >&2; exit 2; }
report_start test-appliance

tools=(qemu-system-x86 ovmf tesseract-ocr tesseract-ocr-por imagemagick mtools python3 fdisk mount
       systemd-journal-remote netcat-openbsd openssh-client openssl aptly gnupg)
missing=()
for p in "${tools[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get -o DPkg::Lock::Timeout=900 update -qq
  apt-get -o DPkg::Lock::Timeout=900 install -y -qq --no-install-recommends "${missing[@]}"
fi

VARNOK_IMAGE_WITH_SERVER=1 bash scripts/make-image
image=$(ls -t build/images/varnok-kiosk-with-server_*_amd64.img | head -n 1)

work=$(mktemp -d /var/tmp/varnok-appliance.XXXXXXXX)
mnt="$work/mnt"
loop=""
cleanup() {
  if mountpoint -q "$mnt" 2>/dev/null; then umount "$mnt"; fi
  [ -z "$loop" ] || losetup -d "$loop" 2>/dev/null || true
  if [ "${KEEP_WORK:-0}" = 1 ]; then
    step "kept $work"
  else
    rm -rf "$work"
  fi
}
trap cleanup EXIT

cp --sparse=always "$image" "$work/disk.img"
# The kiosk's disk is 1 GiB larger than the image, as a PC's disk is: the root grows over
# the rest at the first boot.
truncate -s +1G "$work/disk.img"
cp /usr/share/OVMF/OVMF_CODE_4M.fd "$work/code.fd"
cp /usr/share/OVMF/OVMF_VARS_4M.fd "$work/vars.fd"

# Byte offset and size of a partition of the disk, by its name.
partition() {
  sfdisk -J "$work/disk.img" | python3 -c '
import json, sys
table = json.load(sys.stdin)["partitiontable"]
for p in table["partitions"]:
    if p.get("name") == sys.argv[1]:
        print(p["start"] * table.get("sectorsize", 512), p["size"] * table.get("sectorsize", 512))
' "$1"
}
read -r settings_offset _ < <(partition VARNOK)
read -r root_offset root_size < <(partition varnok-root)
echo "$settings_offset" >"$work/settings.offset"

# The test's copy also writes the kernel's and systemd's console, at the kernel's
# informational level, to the serial port, which QEMU keeps in a file: a boot or a reboot
# that never reaches the kiosk (fsck, emergency mode, a shutdown step that hangs) says why.
read -r esp_offset _ < <(partition varnok-esp)
entry=::/loader/entries/varnok.conf
mtype -i "$work/disk.img@@$esp_offset" "$entry" |
  sed -e '/^options /s/ quiet\b//; /^options /s/ loglevel=[0-9]*//; s/^options .*/& loglevel=6 console=tty0 console=ttyS0/' \
  >"$work/entry.conf"
mcopy -o -i "$work/disk.img@@$esp_offset" "$work/entry.conf" "$entry"
echo "$root_size" >"$work/root.size"

# The test's shell, added to the copy's root.
mkdir -p "$mnt"
loop=$(losetup --find --show --offset "$root_offset" --sizelimit "$root_size" "$work/disk.img")
mount "$loop" "$mnt"
cat >"$mnt/etc/systemd/system/varnok-test-shell.service" <<'EOF'
[Unit]
Description=Root shell for tests/image/test-appliance.sh on the virtio port varnok.test
StartLimitIntervalSec=0

[Service]
ExecStartPre=/bin/sh -c 'until [ -e /dev/virtio-ports/varnok.test ]; do sleep 0.2; done'
ExecStart=/bin/bash -c 'exec 3<>/dev/virtio-ports/varnok.test; exec /bin/bash <&3 >&3 2>&3'
Restart=always
RestartSec=0.2

[Install]
WantedBy=multi-user.target
EOF
ln -s /etc/systemd/system/varnok-test-shell.service "$mnt/etc/systemd/system/multi-user.target.wants/"
umount "$mnt"
losetup -d "$loop"
loop=""

check "the image under QEMU (appliance_test.py, its lines above)" \
  env VARNOK_APPLIANCE_DEBS="${VARNOK_IMAGE_DEBS:-build/packages}" \
  flock /tmp/varnok-vm.lock python3 -B tests/image/appliance_test.py "$work"
step "image $(basename "$image"): $(($(stat -c %s "$image") / 1048576)) MiB," \
  "$(($(du -k "$image" | cut -f1) / 1024)) MiB used; packed $(($(stat -c %s "$image.zst") / 1048576)) MiB"
step "screenshots in build/test-appliance/"
report_end
