#!/usr/bin/env bash
# The reference installer under Wine, in the prefix of the test run: the one
# that ships, with the real regsvr32 (Wine's catalog installs nothing, so
# its registration fails and everything must be undone), and the same script
# built with stand-ins for regsvr32 (standins/regsvr32) for what Wine cannot
# do: a fresh install, an upgrade while a program holds the provider, a
# 64-bit registration that fails during an upgrade and during a fresh
# install, removal with and without the data folder, and an upgrade whose
# 64-bit registration fails after a program loaded the new 32-bit file.
#
# usage: installer_test.sh <32-bit wine> <dist folder> <this flavour's bin> <other flavour's bin> <source folder>
set -u
wine=$1
dist=$2
bin=$3
other=$4
src=$5
work=$(mktemp -d)
failures=0

winpath() { printf 'Z:%s' "${1//\//\\}"; }
check() {
    if eval "$2"; then echo "ok: $1"; else echo "FAIL: $1"; failures=$((failures + 1)); fi
}

version=$(sed -n 's/^#define NORVEX_VERSION_STRING "\(.*\)"$/\1/p' "$src/common/version.h")
if [ -f "$bin/regsvr32_standin.exe" ] && [ -f "$other/regsvr32_standin.exe" ]; then :; else
    echo "FAIL: the stand-ins of both bitnesses are needed ($bin, $other)"
    exit 1
fi
case "$(x86_64-w64-mingw32-objdump -f "$bin/regsvr32_standin.exe" | sed -n 's/.*file format //p')" in
    pei-x86-64) standin64=$bin/regsvr32_standin.exe; standin32=$other/regsvr32_standin.exe; bin32=$other ;;
    *) standin32=$bin/regsvr32_standin.exe; standin64=$other/regsvr32_standin.exe; bin32=$bin ;;
esac

root=$WINEPREFIX/drive_c
dir32="$root/Program Files (x86)/Norvex"
dir64="$root/Program Files/Norvex"
data="$root/ProgramData/Norvex"
shortcut="$root/ProgramData/Microsoft/Windows/Start Menu/Programs/Norvex/Norvex Diagnosis.lnk"
key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Norvex'
p32='C:\Program Files (x86)\Norvex\NorvexBind.dll'
p64='C:\Program Files\Norvex\NorvexBind64.dll'
has_key() { "$wine" reg query "$key" >/dev/null 2>&1 </dev/null; }
remove_install() {
    rm -rf "$dir32" "$dir64" "$(dirname "$shortcut")"
    "$wine" reg delete "$key" /f >/dev/null 2>&1 </dev/null
}
remove_install
trap 'remove_install; rm -rf "$work"' EXIT

makensis -V2 -DNORVEX_VERSION="$version" -DNORVEX_DIST="$dist" -DNORVEX_OUTFILE="$work/NorvexSetup-test.exe" \
    -DNORVEX_REGSVR32_32="$(winpath "$standin32")" -DNORVEX_REGSVR32_64="$(winpath "$standin64")" \
    "$src/installer/NorvexSetup.nsi" || { echo "FAIL: makensis"; exit 1; }
export NORVEX_STANDIN_LOG=$work/regsvr32.log
run() { # program [arguments]: its exit code
    local status=0
    "$wine" "$@" </dev/null >/dev/null 2>&1 || status=$?
    echo "$status"
}
# The uninstaller runs in place, and so reports its exit code, only with
# "_?=<folder>" unquoted at the end of its command line, which Wine's own
# quoting of arguments would break: a batch file keeps the line as written.
uninstall() { # [options]
    printf '"C:\\Program Files (x86)\\Norvex\\Uninstall.exe" /S %s _?=C:\\Program Files (x86)\\Norvex\r\nexit /b %%ERRORLEVEL%%\r\n' \
        "$*" >"$work/uninstall.bat"
    run cmd /c "$(winpath "$work/uninstall.bat")"
}
log_is() { [ "$(tr -d '\r' <"$NORVEX_STANDIN_LOG")" = "$(printf '%s\n' "$@")" ]; }
installed() {
    [ -f "$dir32/NorvexBind.dll" ] && [ -f "$dir32/NorvexDiagnosis.exe" ] && [ -f "$dir32/NorvexCatalog64.exe" ] &&
        [ -f "$dir64/NorvexBind64.dll" ] && cmp -s "$dir32/NorvexBind.dll" "$dist/i686/NorvexBind.dll" &&
        cmp -s "$dir64/NorvexBind64.dll" "$dist/x64/NorvexBind64.dll"
}
nothing_left() { [ ! -e "$dir32/NorvexBind.dll" ] && [ ! -e "$dir64/NorvexBind64.dll" ] && ! has_key; }

echo "-- the shipped installer, with Wine's regsvr32"
status=$(run "$dist/NorvexSetup-$version.exe" /S)
check "it either fails the 32-bit registration (13) and leaves nothing, or installs (0): $status" \
    '{ [ "$status" = 13 ] && nothing_left; } || { [ "$status" = 0 ] && installed; }'
remove_install
mkdir -p "$data"
printf '[Seed]\r\nAppFullname=C:\\x.exe\r\n' >"$data/applist.ini"
cp "$data/applist.ini" "$work/applist.ini"

echo "-- a fresh install"
: >"$NORVEX_STANDIN_LOG"
status=$(run "$work/NorvexSetup-test.exe" /S)
check "exit 0: $status" '[ "$status" = 0 ]'
check "files of both bitnesses in their folders" installed
check "the uninstall entry and the uninstaller" 'has_key && [ -f "$dir32/Uninstall.exe" ]'
check "the diagnosis program in the Start menu of all users" '[ -f "$shortcut" ]'
check "applist.ini untouched" 'cmp -s "$data/applist.ini" "$work/applist.ini"'
check "each provider by the regsvr32 of its bitness, leftovers removed first" \
    'log_is "32 /s /u $p32" "32 /s $p32" "64 /s /u $p64" "64 /s $p64"'

echo "-- an upgrade while a 32-bit program holds NorvexBind.dll"
"$wine" "$bin32/vpnclient.exe" show --provider "$p32" --until-event NorvexInstallerHold </dev/null \
    >"$work/holder.log" 2>&1 &
holder=$!
for _ in $(seq 1 100); do grep -q 'binding:' "$work/holder.log" 2>/dev/null && break; sleep 0.2; done
before=$(stat -c %i "$dir32/NorvexBind.dll")
status=$(run "$work/NorvexSetup-test.exe" /S)
check "exit 0: $status" '[ "$status" = 0 ]'
check "a new file in the old one's place" 'installed && [ "$(stat -c %i "$dir32/NorvexBind.dll")" != "$before" ]'
aside=$(find "$dir32" "$dir64" -name '*.tmp' | head -n 1)
check "the old file is gone, or goes at the next restart" \
    '[ -z "$aside" ] || "$wine" reg query "HKLM\\System\\CurrentControlSet\\Control\\Session Manager" /v PendingFileRenameOperations </dev/null 2>/dev/null | grep -qi "$(basename "$aside")"'
"$wine" "$bin/vpnclient.exe" signal NorvexInstallerHold </dev/null >/dev/null 2>&1
holder_status=0
wait "$holder" || holder_status=$?
check "the program that held it ran on and ended well: $holder_status" '[ "$holder_status" = 0 ]'

echo "-- an upgrade whose 64-bit registration fails"
: >"$NORVEX_STANDIN_LOG"
status=$(NORVEX_STANDIN_FAIL=64 run "$work/NorvexSetup-test.exe" /S)
check "exit 14: $status" '[ "$status" = 14 ]'
check "the installed files and entry stay" 'installed && has_key'
check "the new 32-bit registration undone, the old ones registered again" \
    'log_is "32 /s /u $p32" "32 /s $p32" "64 /s /u $p64" "64 /s $p64" "64 /s /u $p64" "32 /s /u $p32" \
        "32 /s /u $p32" "32 /s $p32" "64 /s /u $p64" "64 /s $p64" "64 /s /u $p64"'

echo "-- removal"
: >"$NORVEX_STANDIN_LOG"
status=$(uninstall)
check "exit 0: $status" '[ "$status" = 0 ]'
check "the catalog entries before the files" 'log_is "64 /s /u $p64" "32 /s /u $p32"'
check "files and entry gone, applist.ini kept" 'nothing_left && cmp -s "$data/applist.ini" "$work/applist.ini"'
check "the Start menu shortcut gone" '[ ! -e "$shortcut" ] && [ ! -e "$(dirname "$shortcut")" ]'
rm -f "$dir32/Uninstall.exe"

echo "-- a fresh install whose 64-bit registration fails"
status=$(NORVEX_STANDIN_FAIL=64 run "$work/NorvexSetup-test.exe" /S)
check "exit 14: $status" '[ "$status" = 14 ]'
check "nothing left but the VPN client's list" 'nothing_left && cmp -s "$data/applist.ini" "$work/applist.ini"'

echo "-- removal with the data folder"
status=$(run "$work/NorvexSetup-test.exe" /S)
check "installed again: $status" '[ "$status" = 0 ] && installed'
status=$(uninstall /REMOVEDATA)
check "exit 0, and the data folder gone: $status" '[ "$status" = 0 ] && nothing_left && [ ! -e "$data" ]'

echo "-- an upgrade whose 64-bit registration fails while a program holds the new 32-bit file"
# The old version: another build of the same files (bytes past the image).
old=$work/old-dist
rm -rf "$old"
cp -r "$dist" "$old"
printf 'old build' >>"$old/i686/NorvexBind.dll"
makensis -V2 -DNORVEX_VERSION="$version" -DNORVEX_DIST="$old" -DNORVEX_OUTFILE="$work/NorvexSetup-old.exe" \
    -DNORVEX_REGSVR32_32="$(winpath "$standin32")" -DNORVEX_REGSVR32_64="$(winpath "$standin64")" \
    "$src/installer/NorvexSetup.nsi" || { echo "FAIL: makensis of the old version"; exit 1; }
status=$(run "$work/NorvexSetup-old.exe" /S)
check "the old version installed, with an empty applist.ini in a new data folder: $status" \
    '[ "$status" = 0 ] && cmp -s "$dir32/NorvexBind.dll" "$old/i686/NorvexBind.dll" && [ -f "$data/applist.ini" ] &&
        [ ! -s "$data/applist.ini" ]'
: >"$NORVEX_STANDIN_LOG"
status=$(NORVEX_STANDIN_FAIL=64 NORVEX_STANDIN_HOLD=NorvexInstallerHoldNew run "$work/NorvexSetup-test.exe" /S)
check "exit 14: $status" '[ "$status" = 14 ]'
check "a program loaded the new file before the 64-bit registration failed" \
    'grep -qxF "32 held $p32" <(tr -d "\r" <"$NORVEX_STANDIN_LOG")'
check "the old file is back in place" 'cmp -s "$dir32/NorvexBind.dll" "$old/i686/NorvexBind.dll"'
"$wine" "$bin/vpnclient.exe" signal NorvexInstallerHoldNew </dev/null >/dev/null 2>&1
for _ in $(seq 1 100); do pgrep -f 'regsvr32_standin.exe --hold' >/dev/null || break; sleep 0.2; done
# Windows carries out the pending file operations when it starts; Wine's
# wineboot does the same for a restart.
"$wine" wineboot -r </dev/null >/dev/null 2>&1
check "after a restart the registered path still holds the old version" \
    'cmp -s "$dir32/NorvexBind.dll" "$old/i686/NorvexBind.dll"'

if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed"
    exit 1
fi
echo "the installer installs, upgrades in place, undoes what fails and removes cleanly"
