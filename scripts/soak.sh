#!/bin/sh
# The long load-and-soak run (make test runs a short one): 10,000 requests
# from 64 clients against the helper, then what it holds, before and after.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
export ZEL_WINEPREFIX="$root/build/wine-test"
cmake --preset windows >/dev/null
cmake --build --preset windows --target soak zel-tun-helper
scripts/wine-session start
trap 'scripts/wine-session stop' EXIT
scripts/wine-exec build/windows/bin/soak.exe "${1:-10000}"
