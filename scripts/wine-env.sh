# Sourced by wine-exec and wine-session (which set $root): finds Wine and sets
# the environment for one of the project's own prefixes. A Wine command
# without WINEPREFIX would silently use ~/.wine.

# The test prefix by default, since ctest runs every test program through
# wine-exec; make run names build/wine-run through ZEL_WINEPREFIX.
WINEPREFIX="${ZEL_WINEPREFIX:-$root/build/wine-test}"
case "$WINEPREFIX" in /*) ;; *) WINEPREFIX="$PWD/$WINEPREFIX" ;; esac
export WINEPREFIX
export WINEARCH=win64
export WINEDEBUG="${WINEDEBUG:--all}"
# No crash debugger (it garbles output and exit codes); no Mono/Gecko prompts;
# a fwpuclnt.dll of ours wins over Wine's unimplemented one.
export WINEDLLOVERRIDES="winedbg.exe=d;mscoree=d;mshtml=d;fwpuclnt=n,b${WINEDLLOVERRIDES:+;$WINEDLLOVERRIDES}"

# Debian keeps the Wine programs out of the PATH, in /usr/lib/wine.
zel_find_wine() {
  for _name in "$@"; do
    command -v "$_name" 2>/dev/null && return 0
    [ -x "/usr/lib/wine/$_name" ] && echo "/usr/lib/wine/$_name" && return 0
  done
  return 1
}
WINE=$(zel_find_wine wine64 wine) || {
  echo "Wine not found (wine64 or wine, on the PATH or in /usr/lib/wine); make deps installs it" >&2
  exit 127
}
# The server must match the loader's version: prefer the one beside it.
if [ -x "$(dirname "$WINE")/wineserver" ]; then
  WINESERVER="$(dirname "$WINE")/wineserver"
else
  WINESERVER=$(zel_find_wine wineserver) || {
    echo "wineserver not found (on the PATH or in /usr/lib/wine); make deps installs it" >&2
    exit 127
  }
fi

# Runs wineboot for the prefix, bounded: a first set-up that hangs must fail
# rather than stall make. The marker tells a finished set-up from a cut one.
zel_wineboot() {
  _marker="$WINEPREFIX/.zel-prefix-ready"
  _log="$WINEPREFIX/wineboot.log"
  if [ ! -f "$_marker" ]; then
    echo "setting up Wine prefix ${WINEPREFIX#"$root"/} (first time, up to a minute)" >&2
  fi
  mkdir -p "$WINEPREFIX"
  _rc=0
  timeout 180 "$WINE" wineboot </dev/null >"$_log" 2>&1 || _rc=$?
  if [ "$_rc" -eq 124 ]; then
    echo "Wine prefix ${WINEPREFIX#"$root"/}: wineboot did not finish within 180 s (log: $_log)" >&2
    "$WINESERVER" -k </dev/null >/dev/null 2>&1 || true
    return 1
  elif [ "$_rc" -ne 0 ]; then
    echo "Wine prefix ${WINEPREFIX#"$root"/}: wineboot failed with exit code $_rc (log: $_log)" >&2
    return 1
  fi
  touch "$_marker"
}

# Makes a prefix never set up (no folder, or an empty one) a copy of one
# booted once per build tree, build/wine-template: each wineboot takes about
# 7 s and 5.6 s of CPU and writes 700 MB, and the tests set up five
# prefixes. Nothing in a prefix names its own folder, so a copy is the same
# prefix. Called before the prefix's wineserver starts: a server started on
# an empty folder keeps the empty registry it found, and saves it over the
# copy when it ends. Anything else (a prefix set up already, a folder with
# something in it, no template to be had) is left to zel_wineboot.
zel_prefix_from_template() {
  _template="$root/build/wine-template"
  [ "$WINEPREFIX" != "$_template" ] || return 0
  [ ! -f "$WINEPREFIX/.zel-prefix-ready" ] || return 0
  mkdir -p "$root/build"
  (
    flock 9
    _prefix="$WINEPREFIX"
    # Under the lock: another process may have made it meanwhile.
    if [ -d "$_prefix" ] && [ -n "$(ls -A "$_prefix")" ]; then
      exit 0
    fi
    if [ ! -f "$_template/.zel-prefix-ready" ]; then
      WINEPREFIX="$_template"
      export WINEPREFIX
      zel_wineboot || exit 1
      # Its server saves the registry as it ends.
      "$WINESERVER" -w </dev/null >/dev/null 2>&1 || true
    fi
    _copy="$_prefix.copy-$$"
    rm -rf "$_copy"
    cp -a "$_template" "$_copy" || { rm -rf "$_copy"; exit 1; }
    rmdir "$_prefix" 2>/dev/null || true
    mv "$_copy" "$_prefix"
  ) 9>"$root/build/wine-template.lock" || true
}
