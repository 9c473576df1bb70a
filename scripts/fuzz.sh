#!/bin/sh
# Runs every fuzz target for a bounded time (fuzz.sh SECONDS) or a number of
# executions (fuzz.sh --runs N); fails on any crash or sanitizer report.
# Targets run side by side, one per core (ZEL_FUZZ_JOBS to change it): each
# is single-threaded, so each gets the time it would get alone.
#
# By time, when the targets do not fill the cores evenly (five targets on
# two cores took three rounds, the last with one core idle), each target's
# time is cut into one slice per core, run one after another on the corpus
# the earlier slices grew: every target still gets its SECONDS, and the
# cores stay busy (75 s instead of 90 for five targets of 30 s on two).
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)

# fuzz.sh --one "SLICE TARGET" LIMIT: one run of a target; its report goes
# to TARGET.SLICE.result.
if [ "${1:-}" = "--one" ]; then
  slice="${2%% *}"
  target="${2#* }"
  limit="$3"
  name=$(basename "$target")
  seeds="$root/fuzz/corpus/${name#fuzz_}"
  work="$root/build/fuzz/corpus/$name"
  log="$root/build/fuzz/$name.$slice.log"
  result="$root/build/fuzz/$name.$slice.result"
  mkdir -p "$work"
  if "$target" "$limit" -print_final_stats=1 -artifact_prefix="$root/build/fuzz/$name-" \
      "$work" "$seeds" >"$log" 2>&1; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
    echo "${runs:-?}" >"$result"
  else
    { echo "FAILED (see build/fuzz/$name.$slice.log)"; tail -n 40 "$log"; } >"$result"
    exit 1
  fi
  exit 0
fi

jobs="${ZEL_FUZZ_JOBS:-$(nproc)}"
targets=$(for t in "$root"/build/fuzz/fuzz/fuzz_*; do [ -x "$t" ] && echo "$t"; done)
[ -n "$targets" ] || { echo "fuzz.sh: no fuzz target built" >&2; exit 1; }
count=$(echo "$targets" | wc -l)
slices=1
if [ "${1:-}" = "--runs" ]; then
  limit="-runs=$2"
else
  seconds="${1:-30}"
  if [ $((count % jobs)) -ne 0 ] && [ "$seconds" -ge "$jobs" ]; then
    slices=$jobs
  fi
  limit="-max_total_time=$(((seconds + slices - 1) / slices))"
fi
rm -f "$root"/build/fuzz/*.result "$root"/build/fuzz/*.log
status=0
# Slice by slice, each target once per slice: with at least as many targets
# as cores, two slices of one target never run at once.
for slice in $(seq 1 "$slices"); do
  echo "$targets" | sed "s/^/$slice /"
done | xargs -P "$jobs" -I{} sh "$0" --one {} "$limit" || status=1

# One line per target, in the targets' order, whatever order they ended in.
for t in $targets; do
  name=$(basename "$t")
  total=0
  failed=""
  for slice in $(seq 1 "$slices"); do
    result="$root/build/fuzz/$name.$slice.result"
    if [ ! -f "$result" ]; then
      failed="no report of run $slice"
    elif head -n 1 "$result" | grep -q '^FAILED'; then
      failed=$(cat "$result")
    else
      runs=$(cat "$result")
      case "$runs" in *[!0-9]*|"") ;; *) total=$((total + runs)) ;; esac
    fi
  done
  if [ -n "$failed" ]; then
    echo "$name: $failed"
    status=1
  else
    echo "$name: $total executions, $(ls "$root/build/fuzz/corpus/$name" | wc -l) corpus entries, no crash"
  fi
done
exit $status
