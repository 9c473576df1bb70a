#!/bin/sh
# Counts the wineserver requests one ping costs, client and server together,
# for the helper (console mode) and for the blocking echo floor of
# pipe_bench.exe, in a prefix of its own (build/wine-count). The client's
# share is the same for both, so the difference between the two lines is the
# servers' own. Usage: scripts/count_requests.sh [PINGS] (default 100: runs
# of PINGS and 3 x PINGS, the difference over 2 x PINGS, which cancels the
# client's start). Needs a built Windows tree.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
pings=${1:-100}
export ZEL_WINEPREFIX="$root/build/wine-count"
. "$root/scripts/wine-env.sh"
bin="$root/build/windows/bin"
[ -x "$bin/pipe_bench.exe" ] || { echo "build the Windows tree first (make build)" >&2; exit 2; }

# A prefix made once; then a wineserver of our own that prints every request.
scripts/wine-session start
scripts/wine-session stop
work=$(mktemp -d)
trace="$work/trace.txt"
cleanup() {
  "$WINESERVER" -k >/dev/null 2>&1 || true
  "$WINESERVER" -w >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
"$WINESERVER" -f -d1 2>"$trace" &
sleep 1

# The helper beside a sidecar naming a pipe of its own.
cp "$bin/zel-tun-helper.exe" "$work/"
printf '{"pipeName":"zel-count-helper"}' >"$work/zel-tun-helper.brand.json"
"$WINE" "$work/zel-tun-helper.exe" --run-console >/dev/null 2>&1 &
"$WINE" "$bin/pipe_bench.exe" --echo-server zel-count-echo >/dev/null 2>&1 &

requests() { grep -cE '^[0-9a-f]{4}: [a-z_]+\( ' "$trace" || true; }
ping() { "$WINE" "$bin/pipe_bench.exe" --ping "$1" "$2" >/dev/null; }

for name in zel-count-helper zel-count-echo; do
  # Until it answers (the servers start meanwhile).
  i=0
  until ping "$name" 1 2>/dev/null; do
    i=$((i + 1))
    [ "$i" -lt 60 ] || { echo "$name does not answer" >&2; exit 1; }
    sleep 0.5
  done
done
# With ZEL_COUNT_HISTOGRAM set, also each request's count per ping.
histogram() { sed -n "$1,$2p" "$trace" | grep -oE '^[0-9a-f]{4}: [a-z_]+\(' | sed 's/^.*: //; s/($//' | sort | uniq -c; }
for name in zel-count-helper zel-count-echo; do
  c0=$(requests)
  l0=$(wc -l <"$trace")
  ping "$name" "$pings"
  c1=$(requests)
  l1=$(wc -l <"$trace")
  ping "$name" $((3 * pings))
  c2=$(requests)
  l2=$(wc -l <"$trace")
  awk -v name="$name" -v a=$((c1 - c0)) -v b=$((c2 - c1)) -v n="$pings" \
    'BEGIN { printf "%-18s %.1f requests per ping\n", name, (b - a) / (2 * n) }'
  if [ -n "${ZEL_COUNT_HISTOGRAM:-}" ]; then
    histogram $((l0 + 1)) "$l1" >"$work/first"
    histogram $((l1 + 1)) "$l2" >"$work/second"
    awk -v n="$pings" 'NR == FNR { first[$2] = $1; next } { d = ($1 - first[$2]) / (2 * n); if (d >= 0.05) printf "  %-28s %.2f\n", $2, d }' \
      "$work/first" "$work/second" | sort -k2 -rn
  fi
done
