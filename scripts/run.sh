#!/bin/sh
# Builds the helper and serves its pipe from a console under Wine, with its
# logs under build/run-data, until Ctrl+C. Wine lacks the filtering platform
# and route.exe, and there is no real core here: stand-ins take their places
# in the run prefix and the run folder only, and the banner names them.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
cmake --preset windows >/dev/null
cmake --build --preset windows --target zel-tun-helper zel-tun-ctl fake_core fake_route fake_fwpuclnt
# A prefix of its own: make test's stand-ins never reach it, and stopping
# either one leaves the other's wineserver running.
prefix=build/wine-run
export ZEL_WINEPREFIX="$root/$prefix"
scripts/wine-session start
trap '"$root/scripts/wine-session" stop' EXIT INT TERM

# The helper runs from a folder of its own with the stand-in core beside it
# as nb-core.exe, so the build's output folder never holds a core.
run=build/run
mkdir -p "$run" build/run-data/core
cp build/windows/bin/zel-tun-helper.exe build/windows/bin/zel-tun-ctl.exe "$run/"
cp build/windows/bin/fake_core.exe "$run/nb-core.exe"
system32="$ZEL_WINEPREFIX/drive_c/windows/system32"
cp build/windows/bin/fake_route.exe "$system32/route.exe"
cp build/windows/stand-ins/fwpuclnt.dll "$system32/fwpuclnt.dll"
# The stand-in core writes a line, then runs until stopped.
printf 'out:stand-in core running\\n\nrun\n' > build/run-data/core/script.txt
export ZEL_FAKE_CORE_DIR
ZEL_FAKE_CORE_DIR=$(scripts/wine-exec winepath -w "$root/build/run-data/core" 2>/dev/null | tr -d '\r')
# Wine gives every file the Wine user as owner: the core's trust check would
# refuse any core.
export ZEL_HELPER_DEV=1

data=$(scripts/wine-exec winepath -w "$root/build/run-data" 2>/dev/null | tr -d '\r')
cat <<MSG
Stand-ins in use (never part of the product):
  $run/nb-core.exe      the stand-in core (tests/tools/fake_core_win.cpp), script in build/run-data/core
  route.exe             scripted route.exe in the run prefix's system32 (tests/tools/fake_route_win.cpp)
  fwpuclnt.dll          simulated filtering engine in the run prefix's system32 (tests/tools/fake_fwpuclnt_win.cpp)
  ZEL_HELPER_DEV=1      skips the core's ACL check (Wine reports every file as owned by the Wine user)
Helper log: build/run-data/<logTag>/tun-helper.log, core log beside it
Wine prefix: $prefix (make test uses build/wine-test)
Talk to it from another terminal (a pipe is seen only within its prefix):
  ZEL_WINEPREFIX=$prefix scripts/wine-exec build/windows/bin/zel-tun-ctl.exe ping
  ZEL_WINEPREFIX=$prefix scripts/wine-exec $run/zel-tun-ctl.exe start -- --tun_mode
  ZEL_WINEPREFIX=$prefix scripts/wine-exec $run/zel-tun-ctl.exe status PID
  ZEL_WINEPREFIX=$prefix scripts/wine-exec $run/zel-tun-ctl.exe stop PID
  ZEL_WINEPREFIX=$prefix scripts/wine-exec $run/zel-tun-ctl.exe --json raw '{"cmd":"ping"}'
  ZEL_WINEPREFIX=$prefix scripts/wine-exec cmd /c "set ProgramData=$data&& $(echo "$run" | tr / '\\')\\zel-tun-ctl.exe logs"
Ctrl+C stops it.
MSG
# Wine sets ProgramData itself; set it from inside Windows for the helper.
cd "$run"
"$root/scripts/wine-exec" cmd /c "set ProgramData=$data&& zel-tun-helper.exe --run-console"
