#!/usr/bin/env bash
# Makes the import libraries of a built provider for C and C++ programs that
# link against it: lib<name>.a in MinGW's format, <name>.lib in the format of
# Microsoft's linker, and the <name>.def both are made from, beside each other
# in the output folder.
#
# The provider exports plain names (bind/NorvexBind.def), but a 32-bit x86
# caller of a __stdcall function refers to it decorated with the bytes of its
# arguments (_VpnBindStart@8). The decorations are taken from the provider's
# own symbols, so they are what its definitions take, and dlltool's kill-at
# makes each library bind the decorated name to the plain export.
#
# usage: make_import_library.sh <nm> <dlltool> <llvm-dlltool> <machine: i386 or i386:x86-64>
#                                <provider.dll> <exports.def> <output folder>
set -euo pipefail
nm=$1
dlltool=$2
llvm_dlltool=$3
machine=$4
dll=$5
exports=$6
out=$7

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
"$llvm_dlltool" -m "$machine" -k -d "$def" -l "$out/$name.lib"
