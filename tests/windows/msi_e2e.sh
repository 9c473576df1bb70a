#!/bin/sh
# The Windows Installer package end to end under Wine's msiexec, in a prefix
# of its own (installing changes a prefix): a first install with a brand
# sidecar, an upgrade from the previous build that ends the running core and
# sweeps its routes, an older build refused, a repair, a removal as an
# upgrade does it (the sidecar kept), an install over a service registered
# by hand (rolled back), and the removal, each judged by the client's ping,
# the service's registration and what is left on disk and in the registry.
#   msi_e2e.sh BUILD
# The prefix is set up by e2e_prefix.sh; the stand-in route.exe lists one
# split-default route through the tunnel.
set -eu
build="$1"
root=$(cd "$(dirname "$0")/../.." && pwd)
export ZEL_WINEPREFIX="$build/wine-msi"
folder="$ZEL_WINEPREFIX/drive_c/Program Files/ZEL TUN Helper"
work="$build/msi-e2e"
. "$root/tests/windows/e2e_prefix.sh"

# msi ARGS...: msiexec, quiet, logged; its exit code's low byte in $code
# (0, 1603 → 67, 1618 → 82, 3010 → 194: Wine hands the shell one byte).
runs=0
msi() {
  runs=$((runs + 1))
  code=0
  "$wine_exec" msiexec "$@" /qn /l*v "$(win "$work/msiexec-$runs.log")" >>"$work/output.txt" 2>&1 || code=$?
  printf 'msiexec %s: exit %s\n' "$*" "$code" >>"$work/output.txt"
}
ctl() { "$wine_exec" "C:\\Program Files\\ZEL TUN Helper\\zel-tun-ctl.exe" "$@" >>"$work/output.txt" 2>&1; }
answers() { ctl --timeout 15000 wait; }
service_key='HKLM\System\CurrentControlSet\Services\ZelMsiTest'
uninstall_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall'

# Two builds of the same version: the previous one's helper told apart by
# bytes past its image, which the loader ignores. Each with its codes.
version=$(sed -n 's/.*HELPER_VERSION = "\(.*\)";/\1/p' "$root/src/protocol/response.h")
rm -rf "$work"
mkdir -p "$work/previous" "$work/current" "$work/cache dir (user) & co"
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
"$wine_exec" sc stop ZelMsiTest >/dev/null 2>&1 || true
"$wine_exec" sc delete ZelMsiTest >/dev/null 2>&1 || true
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
ctl start -- --tun_mode || true
core_pid=$(sed -n 's/^ *pid: *//p' "$work/output.txt" | tail -n 1 | tr -d '\r')
check "a core runs" test -n "$core_pid"
# This time the sidecar is named as a tool's cache holds it: beside the package.
printf '{"serviceName":"ZelMsiTest","pipeName":"zel-msi-test","logTag":"zel-msi-test"}\n' >"$work/zel-tun-helper.brand.json"
msi /i "$(win "$work/current.msi")" BRAND_SIDECAR=zel-tun-helper.brand.json
check "upgrades: exit 0" is "$code" 0
check "the sidecar beside the package is copied" same "$work/zel-tun-helper.brand.json" "$folder/zel-tun-helper.brand.json"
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
check "registered again as --install registers it" is \
  "$(reg_value "$service_key" ImagePath)|$(reg_value "$service_key" Start)|$(reg_value "$service_key" DisplayName)" \
  '"C:\Program Files\ZEL TUN Helper\zel-tun-helper.exe"|0x2|ZEL TUN Helper [zel-msi-test]'

# What RemoveExistingProducts does on Windows: the previous build's removal
# with UPGRADINGPRODUCTCODE (Wine's installer does not set it, so an upgrade
# here removes the sidecar with the previous build).
echo "== removed as an upgrade removes it, then installed without a sidecar"
msi /x "$(win "$work/current.msi")" "UPGRADINGPRODUCTCODE={$previous_code}"
check "removed: exit 0" is "$code" 0
check "the programs are gone" absent "$folder/zel-tun-helper.exe"
check "the sidecar is kept" same "$work/zel-tun-helper.brand.json" "$folder/zel-tun-helper.brand.json"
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

finish msi "$work/output.txt"
