#!/bin/sh
# Runs every fuzz target for a bounded time (fuzz.sh SECONDS) or a number of
# executions (fuzz.sh --runs N); fails on any crash or sanitizer report.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
if [ "${1:-}" = "--runs" ]; then
  limit="-runs=$2"
else
  limit="-max_total_time=${1:-30}"
fi
status=0
for target in "$root"/build/fuzz/fuzz/fuzz_*; do
  [ -x "$target" ] || continue
  name=$(basename "$target")
  seeds="$root/fuzz/corpus/${name#fuzz_}"
  work="$root/build/fuzz/corpus/$name"
  mkdir -p "$work"
  if "$target" "$limit" -print_final_stats=1 -artifact_prefix="$root/build/fuzz/$name-" \
      "$work" "$seeds" >"$root/build/fuzz/$name.log" 2>&1; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$root/build/fuzz/$name.log" | tail -n 1)
    echo "$name: ${runs:-?} executions, $(ls "$work" | wc -l) corpus entries, no crash"
  else
    echo "$name: FAILED (see build/fuzz/$name.log)"
    tail -n 40 "$root/build/fuzz/$name.log"
    status=1
  fi
done
exit $status
