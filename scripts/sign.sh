#!/bin/sh
# Signs Windows programs in place with Authenticode (osslsigncode):
#   sign.sh CERT KEY FILE...
# CERT: the signing certificate and its chain (PEM or DER); KEY: its private
# key (PEM or DER, unencrypted, or SIGN_KEY_PASSWORD in the environment).
# SIGN_TIMESTAMP: an RFC 3161 time-stamping server's address, so that the
# signature outlives the certificate; without one the signature carries no
# time. SHA-256, and the product's name as the signature's description.
set -eu
cert="$1"
key="$2"
shift 2
for file in "$@"; do
  set -- -certs "$cert" -key "$key" -h sha256 -n "ZEL TUN Helper"
  [ -n "${SIGN_KEY_PASSWORD:-}" ] && set -- "$@" -pass "$SIGN_KEY_PASSWORD"
  [ -n "${SIGN_TIMESTAMP:-}" ] && set -- "$@" -ts "$SIGN_TIMESTAMP"
  rm -f "$file.signed"
  if ! osslsigncode sign "$@" -in "$file" -out "$file.signed" >"$file.sign.log" 2>&1; then
    cat "$file.sign.log" >&2
    rm -f "$file.signed" "$file.sign.log"
    echo "sign: $file could not be signed" >&2
    exit 1
  fi
  mv "$file.signed" "$file"
  rm -f "$file.sign.log"
  echo "signed $file"
done
