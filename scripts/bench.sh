#!/bin/sh
# Builds and runs the benchmarks under Wine; figures go to standard output.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
# Benchmarks share the test prefix; they need no stand-ins.
export ZEL_WINEPREFIX="$root/build/wine-test"
cmake --preset windows >/dev/null
cmake --build --preset windows
scripts/wine-session start
trap 'scripts/wine-session stop' EXIT
for bench in build/windows/bin/*_bench.exe; do
  echo "== $(basename "$bench")"
  scripts/wine-exec "$bench"
done
