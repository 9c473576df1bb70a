#!/bin/sh
# Runs every fuzz target for a bounded time; fails on any crash or sanitizer report.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
seconds="${1:-30}"
status=0
for target in "$root"/build/fuzz/fuzz/fuzz_*; do
  [ -x "$target" ] || continue
  name=$(basename "$target")
  seeds="$root/fuzz/corpus/${name#fuzz_}"
  work="$root/build/fuzz/corpus/$name"
  mkdir -p "$work"
  if "$target" -max_total_time="$seconds" -print_final_stats=0 -artifact_prefix="$root/build/fuzz/$name-" \
      "$work" "$seeds" >"$root/build/fuzz/$name.log" 2>&1; then
    echo "$name: $(ls "$work" | wc -l) corpus entries, no crash"
  else
    echo "$name: FAILED (see build/fuzz/$name.log)"
    tail -n 40 "$root/build/fuzz/$name.log"
    status=1
  fi
done
exit $status
