#!/bin/sh
# The acceptance run under Wine as a person runs it on Windows: the operator's
# programs and the acceptance files unpacked side by side, run.cmd through
# Wine's cmd. A prefix of its own, since installing a service changes a prefix;
# its services get ZEL_HELPER_DEV=1, as Wine reads every file as the Wine
# user's, which the trust checks refuse.
set -eu
build="$1"
root=$(cd "$(dirname "$0")/../.." && pwd)
export ZEL_WINEPREFIX="$build/wine-acceptance"
"$root/scripts/wine-session" start
trap '"$root/scripts/wine-session" stop' EXIT INT TERM
if [ ! -f "$ZEL_WINEPREFIX/.zel-acceptance-ready" ]; then
  key='HKLM\System\CurrentControlSet\Control\Session Manager\Environment'
  "$root/scripts/wine-exec" reg add "$key" /v ZEL_HELPER_DEV /t REG_SZ /d 1 /f >/dev/null
  # Read only when the service manager starts: start the prefix again.
  "$root/scripts/wine-session" stop
  "$root/scripts/wine-session" start
  touch "$ZEL_WINEPREFIX/.zel-acceptance-ready"
fi
sh "$root/tests/windows/install_stand_ins.sh" "$build"

version=$(sed -n 's/.*HELPER_VERSION = "\(.*\)";/\1/p' "$root/src/protocol/response.h")
stage="$build/acceptance-stage"
rm -rf "$stage"
mkdir -p "$stage/zel-tun-helper-$version"
cp "$build/bin/zel-tun-helper.exe" "$build/bin/zel-tun-ctl.exe" "$stage/zel-tun-helper-$version/"
sh "$root/tests/windows-acceptance/stage.sh" "$build" "$stage/zel-tun-helper-$version-acceptance"
cd "$stage/zel-tun-helper-$version-acceptance"
ZEL_HELPER_DEV=1 "$root/scripts/wine-exec" cmd /c run.cmd
