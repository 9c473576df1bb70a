#!/bin/sh
# Installs the Debian packages the build and tests need, when missing.
# As root it runs apt-get; otherwise it prints the command to run.
set -eu
packages="cmake ninja-build g++ clang lld libclang-rt-14-dev clang-format
  g++-mingw-w64-x86-64-posix wine64 libasio-dev googletest libgtest-dev locales osslsigncode openssl
  wixl msitools"
missing=""
for p in $packages; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
if [ "$(id -u)" -eq 0 ]; then
  echo "installing:$missing"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  # shellcheck disable=SC2086
  apt-get install -y -qq --no-install-recommends $missing
else
  echo "missing packages:$missing" >&2
  echo "run: sudo apt-get install$missing" >&2
  exit 1
fi
