#!/usr/bin/env bash
# Makes a wine prefix ready for the kiosk's tests and prints its path:
#   - "Managed"="N" for wine's X11 driver: without a window manager, wine otherwise waits
#     2 s for every managed window it destroys;
#   - no crash dialog: on a display wine would otherwise show one for a program that
#     crashes and wait for a click, so a crashed test would hang until its time-out
#     instead of ending with wine's report of the crash;
#   - the Tahoma that fonts-wine installs, copied into C:\windows\Fonts where the
#     programs look for Windows' own fonts.
# The default prefix's name carries the revision of these settings: a change makes a new
# prefix beside the old one, never a new one under a test still running in the old.
#   tests/windows/wine-prefix.sh [PREFIX]   (default: the shared test prefix under the cache)
set -euo pipefail
wine_version="$(dpkg-query -W -f='${Version}' wine64)"
settings_revision=2
prefix="${1:-${VARNOK_CACHE:-/var/cache/varnok}/wine/test-$wine_version-$settings_revision}"
mkdir -p "$(dirname "$prefix")"
exec 9>"$prefix.lock"
flock 9
if [ ! -f "$prefix/.varnok-ready" ]; then
  rm -rf "$prefix"
  export WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  wineboot --init >/dev/null 2>&1
  wineserver --wait
  wine reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /t REG_SZ /d N /f >/dev/null 2>&1
  wine reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f >/dev/null 2>&1
  wineserver --wait
  cp /usr/share/wine/fonts/tahoma*.ttf "$prefix/drive_c/windows/Fonts/"
  touch "$prefix/.varnok-ready"
fi
echo "$prefix"
