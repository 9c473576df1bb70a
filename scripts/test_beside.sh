#!/bin/sh
# What make test runs beside the Windows tests (scripts/test.sh starts it at
# the lowest priority): the host tests, the second compiler over the shipped
# programs (clang with lld: its warnings are errors too; the tests are the
# first compiler's alone), the fuzz build and the fuzzing.
set -u
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
. scripts/phase.sh
status=0
echo "== host tests (ASan, UBSan)"
phase "host tests" ctest --preset host -j2 || status=1
phase "build windows-clang" build windows-clang --preset windows-clang --target zel-tun-helper zel-tun-ctl || status=1
if phase "build fuzz" build fuzz --preset fuzz; then
  echo "== fuzzing (${ZEL_FUZZ_SECONDS:-30}s per target)"
  phase "fuzzing" scripts/fuzz.sh "${ZEL_FUZZ_SECONDS:-30}" || status=1
else
  status=1
fi
exit $status
