#!/bin/sh
# Builds both configurations and runs every test: the Windows build under
# Wine, the portable code natively under ASan/UBSan, and a bounded fuzz run.
# Ends with the time each phase took.
#
# The Windows tests leave the cores mostly idle (they wait on Wine and on
# each other), so what does not need them runs beside them at the lowest
# priority: the fuzz and clang builds, the host tests and the fuzzing. The
# Wine tests keep the processors whenever they want them.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
# The test prefix, whatever the shell says: the stand-in fixture installs the
# fake route.exe and fwpuclnt.dll into this prefix, never the run prefix.
export ZEL_WINEPREFIX="$root/build/wine-test"

export ZEL_TEST_STARTED=$(date +%s)
export ZEL_TEST_TIMES="$root/build/test-times.txt"
mkdir -p build
: >"$ZEL_TEST_TIMES"
. scripts/phase.sh

phase "build host" build host --preset host
phase "build windows" build windows --preset windows

beside_log="$root/build/test-beside.log"
nice -n 19 scripts/test_beside.sh >"$beside_log" 2>&1 &
beside_pid=$!

status=0
echo "== Windows tests (Wine)"
scripts/wine-session start
trap 'scripts/wine-session stop' EXIT
# A Wine process now and then dies at start on a loaded machine (seen as a
# failure within 0.1 s without any output): the failed tests run once more,
# alone, and the run fails only if they fail again. The first failures stay
# in the output above.
rerun=""
if ! phase "Windows tests" ctest --preset windows -j2; then
  # Named again at the end of the run, so that a flaky test is seen.
  rerun=$(sed 's/^[0-9]*://' build/windows/Testing/Temporary/LastTestsFailed.log 2>/dev/null || true)
  echo "== Windows tests that failed, once more"
  phase "Windows tests, second run" ctest --preset windows --rerun-failed --output-on-failure || status=1
fi

wait "$beside_pid" || status=1
cat "$beside_log"

if [ -n "$rerun" ]; then
  echo "== Windows tests that needed a second run:"
  echo "$rerun" | sed 's/^/   /'
fi
echo "== time per phase"
cat "$ZEL_TEST_TIMES"
printf '  %-28s %4ss\n' "in all" $(($(date +%s) - ZEL_TEST_STARTED))
exit $status
