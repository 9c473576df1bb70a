#!/bin/sh
# Signs copies of both programs and a package made of them as `make dist
# SIGN_CERT=… SIGN_KEY=…` does, with a throwaway self-signed code-signing
# certificate, and checks: an unsigned program or package does not verify,
# each signed one does, a signed program still runs, and one byte changed
# after signing breaks the signature.
set -eu
build="$1"
root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 2 -subj "/CN=zel-tun-helper throwaway signer" \
  -addext "keyUsage=critical,digitalSignature" -addext "extendedKeyUsage=codeSigning" \
  -keyout "$work/key.pem" -out "$work/cert.pem" 2>"$work/openssl.log" || { cat "$work/openssl.log"; exit 1; }
cp "$build/bin/zel-tun-helper.exe" "$build/bin/zel-tun-ctl.exe" "$work/"

verifies() { osslsigncode verify -CAfile "$work/cert.pem" -in "$1" >"$work/verify.log" 2>&1; }

if verifies "$work/zel-tun-ctl.exe"; then
  echo "an unsigned program verified"
  exit 1
fi
sh "$root/scripts/sign.sh" "$work/cert.pem" "$work/key.pem" "$work/zel-tun-helper.exe" "$work/zel-tun-ctl.exe"
for program in zel-tun-helper zel-tun-ctl; do
  if ! verifies "$work/$program.exe" || ! grep -q "Signature verification: ok" "$work/verify.log"; then
    cat "$work/verify.log"
    echo "$program.exe: signed, but its signature does not verify"
    exit 1
  fi
done
mkdir "$work/stage"
cp "$work/zel-tun-helper.exe" "$work/zel-tun-ctl.exe" "$work/stage/"
sh "$root/scripts/msi.sh" "$work/stage" "$work/zel-tun-helper.msi" 0.1.0 1 >/dev/null
if verifies "$work/zel-tun-helper.msi"; then
  echo "an unsigned package verified"
  exit 1
fi
sh "$root/scripts/sign.sh" "$work/cert.pem" "$work/key.pem" "$work/zel-tun-helper.msi"
if ! verifies "$work/zel-tun-helper.msi" || ! grep -q "Signature verification: ok" "$work/verify.log"; then
  cat "$work/verify.log"
  echo "zel-tun-helper.msi: signed, but its signature does not verify"
  exit 1
fi
ran=$("$root/scripts/wine-exec" "$work/zel-tun-ctl.exe" --version | tr -d '\r')
[ "$ran" = "zel-tun-ctl $(sed -n 's/.*HELPER_VERSION = "\(.*\)";/\1/p' "$root/src/protocol/response.h")" ] ||
  { echo "the signed client printed: $ran"; exit 1; }
# One byte of the code section changed after signing.
printf 'Z' | dd of="$work/zel-tun-ctl.exe" bs=1 seek=4200 conv=notrunc 2>/dev/null
if verifies "$work/zel-tun-ctl.exe"; then
  echo "a program changed after signing still verified"
  exit 1
fi
echo "signing: both programs and the package signed, verified and run"
