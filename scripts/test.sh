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
# The Windows build once more with clang and lld: a second compiler's
# warnings (errors here) over the same code. Built only; its tests would
# repeat the Wine run.
cmake --preset windows-clang >/dev/null
cmake --build --preset windows-clang

status=0
echo "== host tests (ASan, UBSan)"
ctest --preset host -j2 || status=1

echo "== Windows tests (Wine)"
scripts/wine-session start
trap 'scripts/wine-session stop' EXIT
# A Wine process now and then dies at start on a loaded machine (seen as a
# failure within 0.1 s without any output): the failed tests run once more,
# alone, and the run fails only if they fail again. The first failures stay
# in the output above.
rerun=""
if ! ctest --preset windows -j2; then
  # Named again at the end of the run, so that a flaky test is seen.
  rerun=$(sed 's/^[0-9]*://' build/windows/Testing/Temporary/LastTestsFailed.log 2>/dev/null || true)
  echo "== Windows tests that failed, once more"
  ctest --preset windows --rerun-failed --output-on-failure || status=1
fi

echo "== fuzzing (${fuzz_seconds}s per target)"
scripts/fuzz.sh "$fuzz_seconds" || status=1

if [ -n "$rerun" ]; then
  echo "== Windows tests that needed a second run:"
  echo "$rerun" | sed 's/^/   /'
fi
exit $status
