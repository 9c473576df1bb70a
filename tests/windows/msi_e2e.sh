#!/bin/sh
# The Windows Installer package end to end under Wine's msiexec, in a prefix
# of its own (installing changes a prefix): a first install with a brand
# sidecar, an upgrade from the previous build that ends the running core and
# sweeps its routes, an older build refused, a repair, a removal as an
# upgrade does it (the sidecar kept), an install over a service registered
# by hand (rolled back), and the removal, each judged by the client's ping,
# the service's registration and what is left on disk and in the registry.
#   msi_e2e.sh BUILD
# The prefix's system environment carries ZEL_HELPER_DEV=1 (Wine reads every
# folder as the user's, which --install refuses), ZEL_NB_CORE (the stand-in
# core) and the stand-ins' folders; the stand-in route.exe lists one
# split-default route through the tunnel.
set -eu
build="$1"
root=$(cd "$(dirname "$0")/../.." && pwd)
export ZEL_WINEPREFIX="$build/wine-msi"
wine_exec="$root/scripts/wine-exec"
drive_c="$ZEL_WINEPREFIX/drive_c"
folder="$drive_c/Program Files/ZEL TUN Helper"
work="$build/msi-e2e"

"$root/scripts/wine-session" start
trap '"$root/scripts/wine-session" stop' EXIT INT TERM
if [ ! -f "$ZEL_WINEPREFIX/.zel-msi-ready" ]; then
  key='HKLM\System\CurrentControlSet\Control\Session Manager\Environment'
  core="Z:$(printf '%s' "$build/bin/fake_core.exe" | tr / '\\')"
  "$wine_exec" reg add "$key" /v ZEL_HELPER_DEV /t REG_SZ /d 1 /f >/dev/null
  "$wine_exec" reg add "$key" /v ZEL_NB_CORE /t REG_SZ /d "$core" /f >/dev/null
  "$wine_exec" reg add "$key" /v ZEL_FAKE_CORE_DIR /t REG_SZ /d 'C:\zel-fake-core' /f >/dev/null
  "$wine_exec" reg add "$key" /v ZEL_FAKE_ROUTE_DIR /t REG_SZ /d 'C:\zel-fake-route' /f >/dev/null
  # Read only when the service manager starts: start the prefix again.
  "$root/scripts/wine-session" stop
  "$root/scripts/wine-session" start
  touch "$ZEL_WINEPREFIX/.zel-msi-ready"
fi
sh "$root/tests/windows/install_stand_ins.sh" "$build"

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
# msi ARGS...: msiexec, quiet, logged; its exit code's low byte in $code
# (0, 1603 → 67, 1618 → 82, 3010 → 194: Wine hands the shell one byte).
runs=0
msi() {
  runs=$((runs + 1))
  code=0
  "$wine_exec" msiexec "$@" /qn /l*v "$(win "$work/msiexec-$runs.log")" >>"$work/output.txt" 2>&1 || code=$?
  printf 'msiexec %s: exit %s\n' "$*" "$code" >>"$work/output.txt"
}
reg_value() { # reg_value KEY NAME: the value's data, or nothing
  "$wine_exec" reg query "$1" /v "$2" 2>/dev/null | tr -d '\r' | sed -n "s/^ *$2 *REG_[A-Z_]* *//p"
}
has_key() { "$wine_exec" reg query "$1" >/dev/null 2>&1; }
not_key() { ! has_key "$1"; }
ctl() { "$wine_exec" "C:\\Program Files\\ZEL TUN Helper\\zel-tun-ctl.exe" "$@" >>"$work/output.txt" 2>&1; }
answers() { ctl --timeout 15000 wait; }
service_key='HKLM\System\CurrentControlSet\Services\ZelMsiTest'
uninstall_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall'
same() { cmp -s "$1" "$2"; }
absent() { [ ! -e "$1" ]; }
is() { [ "$1" = "$2" ]; }

# Two builds of the same version: the previous one's helper told apart by
# bytes past its image, which the loader ignores. Each with its codes.
version=$(sed -n 's/.*HELPER_VERSION = "\(.*\)";/\1/p' "$root/src/protocol/response.h")
rm -rf "$work"
mkdir -p "$work/previous" "$work/current" "$work/cache dir (user) & co" "$drive_c/zel-fake-core" "$drive_c/zel-fake-route"
cp "$build/bin/zel-tun-helper.exe" "$build/bin/zel-tun-ctl.exe" "$work/current/"
cp "$work/current/zel-tun-ctl.exe" "$work/previous/"
{ cat "$work/current/zel-tun-helper.exe"; head -c 4096 /dev/zero; } >"$work/previous/zel-tun-helper.exe"
previous_code=$(sh "$root/scripts/msi.sh" "$work/previous" "$work/previous.msi" "$version" 41)
current_code=$(sh "$root/scripts/msi.sh" "$work/current" "$work/current.msi" "$version" 42)
# The distributor's sidecar, in a folder whose name a shell would read.
sidecar="$work/cache dir (user) & co/brand %TEMP%.json"
printf '{"serviceName":"ZelMsiTest","pipeName":"zel-msi-test","logTag":"zel-msi-test"}' >"$sidecar"
printf 'run\n' >"$drive_c/zel-fake-core/script.txt"
printf '          0.0.0.0        128.0.0.0       198.18.0.1      198.18.0.2      0\r\n' \
  >"$drive_c/zel-fake-route/print.txt"
rm -f "$drive_c/zel-fake-route/calls.txt"

# Whatever an interrupted earlier run left installed.
for code_left in "$previous_code" "$current_code"; do
  "$wine_exec" msiexec /x "{$code_left}" /qn >/dev/null 2>&1 || true
done
rm -rf "$folder" "$drive_c/manual" "$drive_c/users/Public/zel-msi-test" "$drive_c/ProgramData/zel-msi-test"

echo "== install, the previous build, with the sidecar"
msi /i "$(win "$work/previous.msi")" "BRAND_SIDECAR=$(win "$sidecar")"
check "installs: exit 0" is "$code" 0
check "the helper answers ping" answers
check "the sidecar is copied beside the helper" same "$sidecar" "$folder/zel-tun-helper.brand.json"
check "both programs in %ProgramFiles%\\ZEL TUN Helper" same "$work/previous/zel-tun-helper.exe" "$folder/zel-tun-helper.exe"
check "the service's program, quoted" is "$(reg_value "$service_key" ImagePath)" '"C:\Program Files\ZEL TUN Helper\zel-tun-helper.exe"'
check "automatic start, own process, LocalSystem" is \
  "$(reg_value "$service_key" Start) $(reg_value "$service_key" Type) $(reg_value "$service_key" ObjectName)" \
  "0x2 0x10 LocalSystem"
check "the brand's display name" is "$(reg_value "$service_key" DisplayName)" "ZEL TUN Helper [zel-msi-test]"
check "a description" test -n "$(reg_value "$service_key" Description)"
check "the Application log's source" has_key 'HKLM\System\CurrentControlSet\Services\EventLog\Application\ZelMsiTest'
check "Add/Remove Programs: name, version, publisher" is \
  "$(reg_value "$uninstall_key\\{$previous_code}" DisplayName)|$(reg_value "$uninstall_key\\{$previous_code}" DisplayVersion)|$(reg_value "$uninstall_key\\{$previous_code}" Publisher)" \
  "ZEL TUN Helper|$version.41|ZEL"

echo "== upgrade to the current build, a core running"
ctl start -- --tun_mode
core_pid=$(sed -n 's/^ *pid: *//p' "$work/output.txt" | tail -n 1 | tr -d '\r')
msi /i "$(win "$work/current.msi")" "BRAND_SIDECAR=$(win "$sidecar")"
check "upgrades: exit 0" is "$code" 0
check "the current helper replaced the previous one" same "$work/current/zel-tun-helper.exe" "$folder/zel-tun-helper.exe"
check "the helper answers ping" answers
check "the core ended with the service's stop" grep -q "service-stop: core exited pid=$core_pid" \
  "$drive_c/users/Public/zel-msi-test/tun-helper.log"
check "its route swept" grep -q "start delete|0.0.0.0|mask|128.0.0.0|198.18.0.1" "$drive_c/zel-fake-route/calls.txt"
check "one product left in Add/Remove Programs" is \
  "$(has_key "$uninstall_key\\{$previous_code}" && echo previous) $(reg_value "$uninstall_key\\{$current_code}" DisplayVersion)" \
  " $version.42"

echo "== the previous build again: refused"
msi /i "$(win "$work/previous.msi")"
check "an older build: exit 1603" is "$code" 67
check "the current build stays" same "$work/current/zel-tun-helper.exe" "$folder/zel-tun-helper.exe"
check "and answers" answers

# Wine's msiexec has no /f with a product code; the properties it stands
# for repair the same way.
echo "== repair"
rm "$folder/zel-tun-ctl.exe"
"$wine_exec" sc stop ZelMsiTest >/dev/null 2>&1
msi /i "$(win "$work/current.msi")" REINSTALL=ALL REINSTALLMODE=amus
check "repairs: exit 0" is "$code" 0
check "the removed client is back" same "$work/current/zel-tun-ctl.exe" "$folder/zel-tun-ctl.exe"
check "the stopped service runs and answers" answers

# What RemoveExistingProducts does on Windows: the previous build's removal
# with UPGRADINGPRODUCTCODE (Wine's installer does not set it, so an upgrade
# here removes the sidecar with the previous build).
echo "== removed as an upgrade removes it, then installed without a sidecar"
msi /x "$(win "$work/current.msi")" "UPGRADINGPRODUCTCODE={$previous_code}"
check "removed: exit 0" is "$code" 0
check "the programs are gone" absent "$folder/zel-tun-helper.exe"
check "the sidecar is kept" same "$sidecar" "$folder/zel-tun-helper.brand.json"
msi /i "$(win "$work/current.msi")"
check "installs: exit 0" is "$code" 0
check "the kept sidecar names the service" is "$(reg_value "$service_key" DisplayName)" "ZEL TUN Helper [zel-msi-test]"
check "the helper answers ping" answers

echo "== removal"
msi /x "{$current_code}"
check "removes: exit 0" is "$code" 0
check "the service is gone" not_key "$service_key"
check "the Application log's source is gone" not_key 'HKLM\System\CurrentControlSet\Services\EventLog\Application\ZelMsiTest'
check "the folder is gone, sidecar and all" absent "$folder"
check "Add/Remove Programs forgets it" not_key "$uninstall_key\\{$current_code}"
check "the installed build's record is gone" not_key 'HKLM\SOFTWARE\ZEL TUN Helper'
check "the service's log folder stays" test -f "$drive_c/users/Public/zel-msi-test/tun-helper.log"

# --install refuses the service it finds (os error 1073), and the package
# rolls back without removing that service. Windows ends this with 1603 and
# takes back the sidecar's copy too; Wine's installer ends it with 1627
# (91 here) and leaves the copy.
echo "== an install over a service registered by hand"
manual="$drive_c/manual"
mkdir -p "$manual"
cp "$work/current/zel-tun-helper.exe" "$work/current/zel-tun-ctl.exe" "$manual/"
cp "$sidecar" "$manual/zel-tun-helper.brand.json"
"$wine_exec" 'C:\manual\zel-tun-helper.exe' --install >>"$work/output.txt" 2>&1
msi /i "$(win "$work/current.msi")" "BRAND_SIDECAR=$(win "$sidecar")"
check "refused: exit 1603 (Wine: 1627)" test "$code" = 67 -o "$code" = 91
check "rolled back: no program" absent "$folder/zel-tun-helper.exe"
check "rolled back: not in Add/Remove Programs" not_key "$uninstall_key\\{$current_code}"
check "the registered service is untouched" is "$(reg_value "$service_key" ImagePath)" 'C:\manual\zel-tun-helper.exe'
"$wine_exec" 'C:\manual\zel-tun-helper.exe' --uninstall >>"$work/output.txt" 2>&1

if [ "$failed" -ne 0 ]; then
  echo "== output of the programs"
  cat "$work/output.txt"
fi
echo "msi: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
