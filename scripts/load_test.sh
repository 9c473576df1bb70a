#!/bin/sh
# The Windows suite under load: ROUNDS runs (3 by default) at -j4 on this
# machine's cores, each test that fails run once more alone. Names every
# test that needed a second run, with its round; fails when one failed
# twice. A test that passes only alone waits for something the load delays:
# a fixed sleep, a deadline, a Wine process that died at start.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
rounds="${1:-3}"
export ZEL_WINEPREFIX="$root/build/wine-test"
cmake --preset windows >/dev/null
cmake --build --preset windows
scripts/wine-session start
trap 'scripts/wine-session stop' EXIT
status=0
needed=""
round=1
while [ "$round" -le "$rounds" ]; do
  echo "== round $round of $rounds (-j4)"
  if ! ctest --preset windows -j4 >"build/windows/load-round-$round.log" 2>&1; then
    failed=$(sed 's/^[0-9]*://' build/windows/Testing/Temporary/LastTestsFailed.log 2>/dev/null || true)
    needed="$needed$(echo "$failed" | sed "s/^/   round $round: /")
"
    ctest --preset windows --rerun-failed --output-on-failure >>"build/windows/load-round-$round.log" 2>&1 || status=1
  fi
  tail -n 3 "build/windows/load-round-$round.log"
  round=$((round + 1))
done
echo "== tests that needed a second run (logs: build/windows/load-round-N.log)"
if [ -n "$(echo "$needed" | tr -d '[:space:]')" ]; then printf '%s' "$needed"; else echo "   none"; fi
exit $status
