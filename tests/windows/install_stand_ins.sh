#!/bin/sh
# Installs the test stand-ins for what Wine lacks into the test prefix's
# system folder (never beside the product): route.exe and the simulated
# filtering engine fwpuclnt.dll.
set -eu
build="$1"
root=$(cd "$(dirname "$0")/../.." && pwd)
prefix="${ZEL_WINEPREFIX:-$root/build/wine-test}"
system32="$prefix/drive_c/windows/system32"
mkdir -p "$system32"
cp "$build/bin/fake_route.exe" "$system32/route.exe"
cp "$build/stand-ins/fwpuclnt.dll" "$system32/fwpuclnt.dll"
