#!/bin/sh
# Builds both configurations and runs every test: the Windows build under
# Wine, the portable code natively under ASan/UBSan, and a bounded fuzz run.
# Ends with the time each phase took (also in build/test-times.txt).
#
# One phase at a time: the Wine tests wait on deadlines, and a build or a
# fuzzer beside them (even at the lowest priority) made them slower by as
# much as it saved and brought their timing nearer its bounds.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
fuzz_seconds="${ZEL_FUZZ_SECONDS:-30}"
# The test prefix, whatever the shell says: the stand-in fixture installs the
# fake route.exe and fwpuclnt.dll into this prefix, never the run prefix.
export ZEL_WINEPREFIX="$root/build/wine-test"

ZEL_TEST_STARTED=$(date +%s)
ZEL_TEST_TIMES="$root/build/test-times.txt"
mkdir -p build
: >"$ZEL_TEST_TIMES"
# phase NAME COMMAND...: runs COMMAND and notes how long it took; returns its
# status. build PRESET ARGS...: configures PRESET and builds with ARGS.
phase() {
  name="$1"
  shift
  begin=$(date +%s)
  rc=0
  "$@" || rc=$?
  end=$(date +%s)
  printf '  %-28s %4ss  (ended at %ss)\n' "$name" $((end - begin)) $((end - ZEL_TEST_STARTED)) >>"$ZEL_TEST_TIMES"
  return $rc
}
build() { cmake --preset "$1" >/dev/null && shift && cmake --build "$@"; }

phase "build host" build host --preset host
phase "build windows" build windows --preset windows
phase "build fuzz" build fuzz --preset fuzz
# The shipped programs once more with clang and lld: a second compiler's
# warnings (errors here) over the code that ships and all it links. The
# tests are the first compiler's alone: built here too they would add
# minutes and no product.
phase "build windows-clang" build windows-clang --preset windows-clang --target zel-tun-helper zel-tun-ctl

status=0
echo "== host tests (ASan, UBSan)"
phase "host tests" ctest --preset host -j2 || status=1

echo "== Windows tests (Wine)"
scripts/wine-session start
trap 'scripts/wine-session stop' EXIT
# A Wine process now and then dies at start on a loaded machine (seen as a
# failure within 0.1 s without any output): the failed tests run once more,
# alone, and the run fails only if they fail again. The first failures stay
# in the output above.
rerun=""
if ! phase "Windows tests" ctest --preset windows -j4; then
  # Named again at the end of the run, so that a flaky test is seen.
  rerun=$(sed 's/^[0-9]*://' build/windows/Testing/Temporary/LastTestsFailed.log 2>/dev/null || true)
  # The second run writes LastTest.log anew: keep what the first failures said.
  cp build/windows/Testing/Temporary/LastTest.log build/windows/first-run.log 2>/dev/null || true
  echo "== Windows tests that failed, once more"
  phase "Windows tests, second run" ctest --preset windows --rerun-failed --output-on-failure || status=1
fi

echo "== fuzzing (${fuzz_seconds}s per target)"
phase "fuzzing" scripts/fuzz.sh "$fuzz_seconds" || status=1

if [ -n "$rerun" ]; then
  echo "== Windows tests that needed a second run (the first run's output: build/windows/first-run.log):"
  echo "$rerun" | sed 's/^/   /'
fi
echo "== time per phase"
cat "$ZEL_TEST_TIMES"
printf '  %-28s %4ss\n' "in all" $(($(date +%s) - ZEL_TEST_STARTED))
exit $status
