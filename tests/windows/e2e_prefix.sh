# Sourced by the end-to-end tests of the package and the scripts (which set
# $build, $root and ZEL_WINEPREFIX): starts that prefix, whose system
# environment gives every process ZEL_HELPER_DEV=1 (Wine reads every folder
# as the user's, which --install refuses), ZEL_NB_CORE (the stand-in core)
# and the stand-ins' folders; installs the stand-ins; and the checks.
wine_exec="$root/scripts/wine-exec"
drive_c="$ZEL_WINEPREFIX/drive_c"
"$root/scripts/wine-session" start
trap '"$root/scripts/wine-session" stop' EXIT INT TERM
if [ ! -f "$ZEL_WINEPREFIX/.zel-e2e-ready" ]; then
  . "$root/tests/windows/stand_in_environment.sh"
  touch "$ZEL_WINEPREFIX/.zel-e2e-ready"
fi
sh "$root/tests/windows/install_stand_ins.sh" "$build"
mkdir -p "$drive_c/zel-fake-core" "$drive_c/zel-fake-route"

passed=0
failed=0
check() { # check NAME COMMAND...: one line per check
  name="$1"
  shift
  if "$@"; then
    passed=$((passed + 1))
    echo "ok   $name"
  else
    failed=$((failed + 1))
    echo "FAIL $name"
  fi
}
# win PATH: the Windows name of a Unix path (Wine's Z: drive).
win() { printf 'Z:%s' "$1" | tr / '\\'; }
reg_value() { # reg_value KEY NAME: the value's data, or nothing
  "$wine_exec" reg query "$1" /v "$2" 2>/dev/null | tr -d '\r' | sed -n "s/^ *$2 *REG_[A-Z_]* *//p"
}
has_key() { "$wine_exec" reg query "$1" >/dev/null 2>&1; }
not_key() { ! has_key "$1"; }
same() { cmp -s "$1" "$2"; }
absent() { [ ! -e "$1" ]; }
is() { [ "$1" = "$2" ]; }
# finish NAME OUTPUT: the programs' output when a check failed, the closing
# line, and the status.
finish() {
  if [ "$failed" -ne 0 ]; then
    echo "== output of the programs"
    cat "$2"
  fi
  echo "$1: $passed passed, $failed failed"
  [ "$failed" -eq 0 ]
}
