#!/bin/sh
# Builds the helper and serves its pipe from a console under Wine, with its
# logs under build/run-data, until Ctrl+C.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
cmake --preset windows >/dev/null
cmake --build --preset windows --target zel-tun-helper zel-tun-ctl
# A prefix of its own: make test's stand-ins never reach it, and stopping
# either one leaves the other's wineserver running.
prefix=build/wine-run
export ZEL_WINEPREFIX="$root/$prefix"
scripts/wine-session start
trap '"$root/scripts/wine-session" stop' EXIT INT TERM

# Stand-ins for the run prefix go here (the stand-in core, the simulated
# fwpuclnt.dll), each named in the banner below. None are installed yet.

mkdir -p build/run-data
data=$(scripts/wine-exec winepath -w "$root/build/run-data" 2>/dev/null | tr -d '\r')
cat <<MSG
Helper log: build/run-data/<logTag>/tun-helper.log
Wine prefix: $prefix (make test uses build/wine-test)
Talk to it from another terminal (a pipe is seen only within its prefix):
  ZEL_WINEPREFIX=$prefix scripts/wine-exec build/windows/bin/zel-tun-ctl.exe ping
  ZEL_WINEPREFIX=$prefix scripts/wine-exec build/windows/bin/zel-tun-ctl.exe --json raw '{"cmd":"ping"}'
Ctrl+C stops it.
MSG
# Wine sets ProgramData itself; set it from inside Windows for the helper.
cd build/windows/bin
"$root/scripts/wine-exec" cmd /c "set ProgramData=$data&& zel-tun-helper.exe --run-console"
