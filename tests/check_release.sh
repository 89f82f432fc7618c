#!/usr/bin/env bash
# The release as it ships: every program in dist/i686, dist/x64 and
# dist/sdk/bin and the installer carries the product's version (the two
# providers share the binding only at the same version), so does the
# integrators' header, and dist/SHA256SUMS lists every file and matches them.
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
