#!/bin/sh
# Builds both configurations and runs every test: the Windows build under
# Wine, the portable code natively under ASan/UBSan, and a bounded fuzz run.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
fuzz_seconds="${ZEL_FUZZ_SECONDS:-30}"
# The test prefix, whatever the shell says: the stand-in fixture installs the
# fake route.exe and fwpuclnt.dll into this prefix, never the run prefix.
export ZEL_WINEPREFIX="$root/build/wine-test"

cmake --preset host >/dev/null
cmake --build --preset host
cmake --preset windows >/dev/null
cmake --build --preset windows
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz

status=0
echo "== host tests (ASan, UBSan)"
ctest --preset host -j2 || status=1

echo "== Windows tests (Wine)"
scripts/wine-session start
trap 'scripts/wine-session stop' EXIT
ctest --preset windows -j2 || status=1

echo "== fuzzing (${fuzz_seconds}s per target)"
scripts/fuzz.sh "$fuzz_seconds" || status=1

exit $status
