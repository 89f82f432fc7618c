#!/usr/bin/env bash
# The release step as build.sh runs it, given a certificate: on a copy of
# dist/ in a scratch folder (dist/ itself stays unsigned), with a throwaway
# certificate authority and code-signing certificate made here, whose key has
# a passphrase. Every shipped program and the installer must then carry a
# signature that verifies against that authority (and not against another),
# and SHA256SUMS must match the signed files.
#
# usage: signing_test.sh <dist folder> <source folder>
set -u
dist=$1
src=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# The authority, and a code-signing certificate it issued, valid for a day.
make_ca() { # name
    openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj "/CN=$1" -keyout "$work/$1.key" -out "$work/$1.pem" \
        -addext basicConstraints=critical,CA:true -addext keyUsage=critical,keyCertSign >/dev/null 2>&1
}
make_ca "Norvex Test CA" && make_ca "Other Test CA" || { echo "FAIL: openssl could not make the authorities"; exit 1; }
printf 'basicConstraints=CA:false\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n' >"$work/ext"
openssl req -newkey rsa:2048 -subj "/CN=Norvex Test Signer" -passout pass:throwaway -keyout "$work/signer.key" \
    -out "$work/signer.csr" >/dev/null 2>&1 &&
    openssl x509 -req -in "$work/signer.csr" -CA "$work/Norvex Test CA.pem" -CAkey "$work/Norvex Test CA.key" \
        -CAcreateserial -days 1 -extfile "$work/ext" -out "$work/signer.pem" >/dev/null 2>&1 ||
    { echo "FAIL: openssl could not make the signing certificate"; exit 1; }

mkdir "$work/dist"
cp -r "$dist/i686" "$dist/x64" "$dist/sdk" "$work/dist/"
output=$(NORVEX_SIGN_CERT=$work/signer.pem NORVEX_SIGN_KEY=$work/signer.key NORVEX_SIGN_PASS=throwaway \
    bash -c '. "$1/scripts/lib.sh"; DIST=$2; build_installer' build_installer "$src" "$work/dist" 2>&1) ||
    { echo "$output"; fail "the release step failed"; }

cd "$work/dist" || exit 1
programs=(i686/* x64/* sdk/bin/*/*.exe NorvexSetup-*.exe)
for file in "${programs[@]}"; do
    if ! osslsigncode verify -in "$file" -CAfile "$work/Norvex Test CA.pem" >"$work/verify.log" 2>&1; then
        fail "$file: no signature that verifies"
        sed 's/^/    /' "$work/verify.log"
    elif ! grep -q 'CN=Norvex Test Signer' "$work/verify.log"; then
        fail "$file: signed, but not by the given certificate"
    fi
done
osslsigncode verify -in "${programs[0]}" -CAfile "$work/Other Test CA.pem" >/dev/null 2>&1 &&
    fail "${programs[0]} verifies against an authority that did not issue its certificate"
sha256sum --quiet -c SHA256SUMS || fail "SHA256SUMS does not match the signed files"
bash "$src/tests/check_release.sh" "$work/dist" "$src" >/dev/null || fail "the signed release fails check_release.sh"

if [ "$failures" -ne 0 ]; then
    exit 1
fi
echo "${#programs[@]} programs signed, each verified against the test authority"
