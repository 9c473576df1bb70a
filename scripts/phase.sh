# Sourced by the test scripts: `phase NAME COMMAND...` runs COMMAND and
# appends how long it took, and when it ended counted from $ZEL_TEST_STARTED,
# to $ZEL_TEST_TIMES; it returns the command's status. `build PRESET ARGS...`
# configures PRESET and builds with ARGS.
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
