#!/bin/sh
# Builds the helper and serves its pipe from a console under Wine, with its
# logs under build/run-data, until Ctrl+C.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
cmake --preset windows >/dev/null
cmake --build --preset windows --target zel-tun-helper zel-tun-ctl
scripts/wine-session start
trap '"$root/scripts/wine-session" stop' EXIT INT TERM
mkdir -p build/run-data
data=$(scripts/wine-exec winepath -w "$root/build/run-data" 2>/dev/null | tr -d '\r')
cat <<MSG
Helper log: build/run-data/<logTag>/tun-helper.log
Talk to it from another terminal:
  scripts/wine-exec build/windows/bin/zel-tun-ctl.exe ping
  scripts/wine-exec build/windows/bin/zel-tun-ctl.exe --json raw '{"cmd":"ping"}'
Ctrl+C stops it.
MSG
# Wine sets ProgramData itself; set it from inside Windows for the helper.
cd build/windows/bin
"$root/scripts/wine-exec" cmd /c "set ProgramData=$data&& zel-tun-helper.exe --run-console"
