#!/bin/sh
# Runs every fuzz target for a bounded time (fuzz.sh SECONDS) or a number of
# executions (fuzz.sh --runs N); fails on any crash or sanitizer report.
# Targets run side by side, one per core (ZEL_FUZZ_JOBS to change it): each
# is single-threaded, so each gets the time it would get alone.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)

# fuzz.sh --one TARGET LIMIT: one target; its report goes to TARGET's .result.
if [ "${1:-}" = "--one" ]; then
  target="$2"
  limit="$3"
  name=$(basename "$target")
  seeds="$root/fuzz/corpus/${name#fuzz_}"
  work="$root/build/fuzz/corpus/$name"
  log="$root/build/fuzz/$name.log"
  result="$root/build/fuzz/$name.result"
  mkdir -p "$work"
  if "$target" "$limit" -print_final_stats=1 -artifact_prefix="$root/build/fuzz/$name-" \
      "$work" "$seeds" >"$log" 2>&1; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
    echo "$name: ${runs:-?} executions, $(ls "$work" | wc -l) corpus entries, no crash" >"$result"
  else
    { echo "$name: FAILED (see build/fuzz/$name.log)"; tail -n 40 "$log"; } >"$result"
    exit 1
  fi
  exit 0
fi

if [ "${1:-}" = "--runs" ]; then
  limit="-runs=$2"
else
  limit="-max_total_time=${1:-30}"
fi
jobs="${ZEL_FUZZ_JOBS:-$(nproc)}"
targets=$(for t in "$root"/build/fuzz/fuzz/fuzz_*; do [ -x "$t" ] && echo "$t"; done)
[ -n "$targets" ] || { echo "fuzz.sh: no fuzz target built" >&2; exit 1; }
rm -f "$root"/build/fuzz/*.result
status=0
echo "$targets" | xargs -P "$jobs" -I{} sh "$0" --one {} "$limit" || status=1
# In the targets' order, whatever order they ended in.
for t in $targets; do cat "$root/build/fuzz/$(basename "$t").result" 2>/dev/null || echo "$(basename "$t"): no report"; done
exit $status
