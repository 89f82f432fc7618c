#!/usr/bin/env bash
# Makes the import library of a built provider for C and C++ programs that
# link against it (MinGW's format): lib<name>.a and the <name>.def it is made
# from, beside each other in the output folder.
#
# The provider exports plain names (bind/NorvexBind.def), but a 32-bit x86
# caller of a __stdcall function refers to it decorated with the bytes of its
# arguments (_VpnBindStart@8). The decorations are taken from the provider's
# own symbols, so they are what its definitions take, and dlltool's kill-at
# makes the library bind each decorated name to the plain export.
#
# usage: make_import_library.sh <nm> <dlltool> <provider.dll> <exports.def> <output folder>
set -euo pipefail
nm=$1
dlltool=$2
dll=$3
exports=$4
out=$5

name=$(basename "$dll" .dll)
symbols=$("$nm" --defined-only "$dll")
mkdir -p "$out"
def=$out/$name.def
{
    echo "LIBRARY \"$name.dll\""
    echo "EXPORTS"
    for export in $(sed -n '/^EXPORTS/,$p' "$exports" | awk '$1 != "EXPORTS" && $1 !~ /^;/ { print $1 }'); do
        # i686: "_VpnBindStart@8"; x86_64: "VpnBindStart".
        symbol=$(awk -v e="$export" '$2 == "T" && ($3 == e || $3 == "_" e || index($3, "_" e "@") == 1) { print $3 }' \
            <<<"$symbols" | grep '@' | head -n 1 || true)
        if [ -z "$symbol" ]; then
            awk -v e="$export" '$2 == "T" && $3 == e { found = 1 } END { exit !found }' <<<"$symbols" ||
                { echo "$dll defines no $export" >&2; exit 1; }
            symbol=$export
        fi
        echo "    ${symbol#_}"
    done
} >"$def.new"
mv "$def.new" "$def"
"$dlltool" --kill-at --input-def "$def" --dllname "$name.dll" --output-lib "$out/lib$name.a"
