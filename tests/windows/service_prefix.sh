#!/bin/sh
# The service tests' own Wine prefix: installing services changes a prefix,
# and Wine's service manager takes the services' environment from the
# registry when it starts.
#   start BUILD  boots it with a persistent wineserver; gives every service
#                ZEL_HELPER_DEV=1, ZEL_NB_CORE (the stand-in core) and
#                ZEL_FAKE_CORE_DIR=C:\zel-fake-core (where the stand-in core
#                finds its script) and ZEL_FAKE_ROUTE_DIR=C:\zel-fake-route
#                (the stand-in route.exe's); installs the stand-ins for what
#                Wine lacks
#   stop  BUILD  ends its wineserver and every process in it
set -eu
action="$1"
build="$2"
root=$(cd "$(dirname "$0")/../.." && pwd)
# Never another prefix, whatever the caller's environment says.
export ZEL_WINEPREFIX="$build/wine-service"
case "$action" in
  start)
    "$root/scripts/wine-session" start
    key='HKLM\System\CurrentControlSet\Control\Session Manager\Environment'
    core="Z:$(printf '%s' "$build/bin/fake_core.exe" | tr / '\\')"
    "$root/scripts/wine-exec" reg add "$key" /v ZEL_HELPER_DEV /t REG_SZ /d 1 /f >/dev/null
    "$root/scripts/wine-exec" reg add "$key" /v ZEL_NB_CORE /t REG_SZ /d "$core" /f >/dev/null
    "$root/scripts/wine-exec" reg add "$key" /v ZEL_FAKE_CORE_DIR /t REG_SZ /d 'C:\zel-fake-core' /f >/dev/null
    "$root/scripts/wine-exec" reg add "$key" /v ZEL_FAKE_ROUTE_DIR /t REG_SZ /d 'C:\zel-fake-route' /f >/dev/null
    mkdir -p "$ZEL_WINEPREFIX/drive_c/zel-fake-core" "$ZEL_WINEPREFIX/drive_c/zel-fake-route"
    # Read only when the service manager starts: start the prefix again.
    "$root/scripts/wine-session" stop
    "$root/scripts/wine-session" start
    sh "$root/tests/windows/install_stand_ins.sh" "$build"
    ;;
  stop) "$root/scripts/wine-session" stop ;;
  *) echo "usage: $0 start|stop BUILD" >&2; exit 2 ;;
esac
