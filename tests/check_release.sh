#!/usr/bin/env bash
# The release as it ships: every program in dist/i686, dist/x64 and
# dist/sdk/bin and the installer carries the product's version (the two
# providers share the binding only at the same version), so does the
# integrators' header, the import libraries for Microsoft's linker bind every
# export by its plain name, and dist/SHA256SUMS lists every file and matches
# them.
#
# usage: check_release.sh <dist folder> <source folder>
set -u
dist=$1
src=$2
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

version=$(sed -n 's/^#define NORVEX_VERSION_STRING "\(.*\)"$/\1/p' "$src/common/version.h")
installer=NorvexSetup-$version.exe
shipped=("$dist"/i686/* "$dist"/x64/* "$dist"/sdk/bin/*/*.exe "$dist/$installer")
for file in "${shipped[@]}"; do
    [ -f "$file" ] || { fail "missing $file"; continue; }
    # The version strings are UTF-16 in the resource section.
    for key in FileVersion ProductVersion; do
        value=$(strings -e l "$file" | grep -A1 -x "$key" | sed -n 2p)
        [ "$value" = "$version" ] || fail "$file: $key is '${value}', not $version"
    done
done
grep -qx "#define NORVEX_BIND_VERSION_W L\"$version\"" "$dist/sdk/norvex_bind.h" 2>/dev/null ||
    fail "$dist/sdk/norvex_bind.h does not name version $version"
# Microsoft's linker binds a caller's name to the provider's plain export:
# on x86 the decorated _VpnBindStart@8 with its decoration taken off.
for lib in "$dist"/sdk/lib/x86/NorvexBind.lib "$dist"/sdk/lib/x64/NorvexBind64.lib; do
    def=${lib%.lib}.def
    imports=$(llvm-readobj "$lib" 2>/dev/null)
    case $lib in */x86/*) want="undecorate" prefix=__imp__ ;; *) want="name" prefix=__imp_ ;; esac
    for export in $(awk 'NR > 2 { print $1 }' "$def" 2>/dev/null); do
        grep -A2 -x "Name type: $want" <<<"$imports" | grep -qx "Symbol: $prefix$export" ||
            fail "$lib: no import of $export by its plain name"
    done
    [ -f "$def" ] || fail "missing $def"
done
if [ ! -f "$dist/SHA256SUMS" ]; then
    fail "missing $dist/SHA256SUMS"
else
    listed=$(awk '{ print $2 }' "$dist/SHA256SUMS" | sort)
    wanted=$(cd "$dist" && { printf '%s\n' i686/* x64/* "$installer"; find sdk -type f; } | sort)
    [ "$listed" = "$wanted" ] || fail "SHA256SUMS lists $(echo $listed), not $(echo $wanted)"
    (cd "$dist" && sha256sum --quiet -c SHA256SUMS) || fail "a checksum does not match"
fi
if [ "$failures" -ne 0 ]; then
    exit 1
fi
echo "${#shipped[@]} files of version $version, each with its checksum"
