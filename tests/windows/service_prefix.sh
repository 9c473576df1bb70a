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
    . "$root/tests/windows/stand_in_environment.sh"
    sh "$root/tests/windows/install_stand_ins.sh" "$build"
    ;;
  stop) "$root/scripts/wine-session" stop ;;
  *) echo "usage: $0 start|stop BUILD" >&2; exit 2 ;;
esac
