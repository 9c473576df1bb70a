# Sourced with $root, $build and ZEL_WINEPREFIX set, its wineserver running:
# gives every process of the prefix, services included, the system
# environment the stand-ins need (ZEL_HELPER_DEV=1, since Wine reads every
# folder as the user's; ZEL_NB_CORE, the stand-in core; ZEL_FAKE_CORE_DIR and
# ZEL_FAKE_ROUTE_DIR, where the stand-in core and route.exe find their
# scripts), makes those folders, and starts the prefix again: the service
# manager reads the environment only when it starts.
key='HKLM\System\CurrentControlSet\Control\Session Manager\Environment'
core="Z:$(printf '%s' "$build/bin/fake_core.exe" | tr / '\\')"
"$root/scripts/wine-exec" reg add "$key" /v ZEL_HELPER_DEV /t REG_SZ /d 1 /f >/dev/null
"$root/scripts/wine-exec" reg add "$key" /v ZEL_NB_CORE /t REG_SZ /d "$core" /f >/dev/null
"$root/scripts/wine-exec" reg add "$key" /v ZEL_FAKE_CORE_DIR /t REG_SZ /d 'C:\zel-fake-core' /f >/dev/null
"$root/scripts/wine-exec" reg add "$key" /v ZEL_FAKE_ROUTE_DIR /t REG_SZ /d 'C:\zel-fake-route' /f >/dev/null
mkdir -p "$ZEL_WINEPREFIX/drive_c/zel-fake-core" "$ZEL_WINEPREFIX/drive_c/zel-fake-route"
"$root/scripts/wine-session" stop
"$root/scripts/wine-session" start
