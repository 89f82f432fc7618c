#!/usr/bin/env bash
# Takes a picture of the diagnosis dialog for the README, as a user sees it:
# the program as it ships runs under 32-bit Wine inside Wine's own virtual
# desktop, which draws the dialog's frame and caption as Windows does (no
# Linux window manager is involved), on a virtual X screen, in a private
# network and a Wine prefix of its own. Installs what it needs (root).
# usage: scripts/screenshot_dialog.sh <folder with NorvexDiagnosis.exe> <png>
set -euo pipefail
. "$(dirname "$0")/lib.sh"
bin=$(cd "$1" && pwd)
out=$(realpath -m "$2")

wanted=()
# fonts-wine brings Marlett, the font of the caption's buttons.
for pair in /usr/bin/xvfb-run:xvfb /usr/bin/xauth:xauth /usr/bin/import:imagemagick \
    /usr/share/wine/fonts/marlett.ttf:fonts-wine; do
    [ -e "${pair%%:*}" ] || wanted+=("${pair#*:}")
done
if [ ${#wanted[@]} -ne 0 ]; then
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${wanted[@]}"
fi
ensure_i386_programs_run

export WINEPREFIX="$ROOT/build/wineprefix-screen"
mkdir -p "$WINEPREFIX"
# The desktop is the size of the screen; the dialog (600 x 600) opens 20
# pixels from its top left corner.
exec unshare -n xvfb-run -a -s "-screen 0 640x640x24" bash -c '
    set -e
    ip link set lo up
    /usr/lib/wine/wine64 wineboot -i </dev/null >/dev/null 2>&1
    /usr/lib/wine/wine explorer /desktop=Norvex,640x640 "'"$bin"'/NorvexDiagnosis.exe" </dev/null >/dev/null 2>&1 &
    sleep 8
    import -window root -crop 610x610+15+15 +repage "'"$out"'"
    /usr/lib/wine/wineserver -k
'
