#!/bin/sh
# The deployment scripts as a distribution tool runs them, under Wine's cmd
# and service manager, in a prefix of their own: install.cmd from a cache
# into %ProgramFiles%\ZEL TUN Helper (again: nothing changes), a sidecar
# whose service name would be a command, upgrade.cmd with the previous
# programs kept, a version that does not answer rolled back by itself, a
# client that cannot be replaced (the previous helper put back), and
# uninstall.cmd; each outcome in
# deploy.log and handed to eventcreate (a stand-in here: Wine has none).
#   deploy_e2e.sh BUILD
set -eu
build="$1"
root=$(cd "$(dirname "$0")/../.." && pwd)
export ZEL_WINEPREFIX="$build/wine-deploy"
work="$build/deploy-e2e"
. "$root/tests/windows/e2e_prefix.sh"
folder="$drive_c/Program Files/ZEL TUN Helper"
log="$drive_c/ProgramData/ZEL TUN Helper/deploy.log"
calls="$drive_c/zel-fake-route/calls.txt"
service_key='HKLM\System\CurrentControlSet\Services\ZelDeployTest'
# The stand-in route.exe records every call: as eventcreate it records the
# script's event (and says its arguments are unexpected, which is ignored).
cp "$build/bin/fake_route.exe" "$drive_c/windows/system32/eventcreate.exe"

# script FOLDER NAME [ARGUMENT]: runs the script through a wrapper, as a tool
# runs it (cmd /c takes one quoted path); the exit code's low byte in $code,
# its output in $out. Each wait lasts $wait_seconds (default 20).
script() {
  printf '@"%s\\%s"' "$(win "$1")" "$2" >"$drive_c/run.cmd"
  [ $# -lt 3 ] || printf ' "%s"' "$3" >>"$drive_c/run.cmd"
  printf '\r\n' >>"$drive_c/run.cmd"
  code=0
  out=$(ZEL_WAIT_SECONDS="${wait_seconds:-20}" "$wine_exec" cmd /c 'C:\run.cmd' 2>&1) || code=$?
  printf '%s %s: exit %s\n%s\n' "$2" "${3:-}" "$code" "$out" >>"$work/output.txt"
}
says() { printf '%s' "$out" | grep -qF "$1"; }
logged() { tr -d '\r' <"$log" | grep -qF "$1"; }
evented() { grep -qF "$1" "$calls"; }
answers() { "$wine_exec" "C:\\Program Files\\ZEL TUN Helper\\zel-tun-ctl.exe" --timeout 15000 wait >>"$work/output.txt" 2>&1; }
# release NAME [PADDING]: a release folder as a tool's cache holds it: both
# programs (the helper told apart by bytes past its image), the sidecar,
# the scripts; in a folder whose name a shell would read.
release() {
  dir="$work/$1 (cache) & co"
  mkdir -p "$dir"
  { cat "$build/bin/zel-tun-helper.exe"; head -c "${2:-0}" /dev/zero; } >"$dir/zel-tun-helper.exe"
  cp "$build/bin/zel-tun-ctl.exe" "$root/deploy/install.cmd" "$root/deploy/upgrade.cmd" "$root/deploy/uninstall.cmd" "$dir/"
  printf '{"serviceName":"ZelDeployTest","pipeName":"zel-deploy-test","logTag":"zel-deploy-test"}' \
    >"$dir/zel-tun-helper.brand.json"
  echo "$dir"
}

# Whatever an interrupted earlier run left.
"$wine_exec" sc stop ZelDeployTest >/dev/null 2>&1 || true
"$wine_exec" sc delete ZelDeployTest >/dev/null 2>&1 || true
rm -rf "$work" "$folder" "$drive_c/ProgramData/ZEL TUN Helper" "$calls"
mkdir -p "$work"
first=$(release "release 1")
second=$(release "release 2" 4096)

echo "== install.cmd from a cache"
script "$first" install.cmd
check "installs: exit 0" is "$code" 0
check "says so" says "install.cmd: service ZelDeployTest installed and answering"
check "copied: helper, client, sidecar" sh -c 'cmp -s "$1/zel-tun-helper.exe" "$2/zel-tun-helper.exe" &&
  cmp -s "$1/zel-tun-ctl.exe" "$2/zel-tun-ctl.exe" && cmp -s "$1/zel-tun-helper.brand.json" "$2/zel-tun-helper.brand.json"' \
  - "$first" "$folder"
check "the service runs the copy" is "$(reg_value "$service_key" ImagePath)" '"C:\Program Files\ZEL TUN Helper\zel-tun-helper.exe"'
check "the helper answers ping" answers
check "deploy.log has the outcome" logged "install.cmd exit=0 folder=C:\\Program Files\\ZEL TUN Helper: service ZelDeployTest installed and answering"
check "so does the Application log" evented "start /L|APPLICATION|/SO|zel-tun-helper-deploy|/T|INFORMATION|/ID|100|/D|install.cmd exit=0: service ZelDeployTest installed and answering"

script "$first" install.cmd
check "again, the same files: exit 0" is "$code" 0
check "nothing changed" says "already installed from C:\\Program Files\\ZEL TUN Helper with these files; nothing changed"
script "$second" install.cmd
check "other files while installed: exit 3" is "$code" 3
check "the installed helper stays" same "$first/zel-tun-helper.exe" "$folder/zel-tun-helper.exe"
check "an error event" evented "|/T|ERROR|/ID|103|/D|install.cmd exit=3: service ZelDeployTest is already installed"

echo "== a sidecar whose service name would be a command"
odd=$(release "odd")
printf '{"serviceName":"Zel&echo INJECTED&rem","pipeName":"zel-deploy-odd","logTag":"zel-deploy-odd"}' \
  >"$odd/zel-tun-helper.brand.json"
script "$odd" install.cmd "C:\\Odd Folder"
check "refused: exit 9" is "$code" 9
check "nothing ran" sh -c '! printf "%s" "$1" | grep -q "^INJECTED"' - "$out"
check "nothing registered" not_key 'HKLM\System\CurrentControlSet\Services\Zel&echo INJECTED&rem'

echo "== upgrade.cmd, the folder with a trailing backslash"
script "$folder" upgrade.cmd "$(win "$second")\\"
check "upgrades: exit 0" is "$code" 0
check "the new helper runs" same "$second/zel-tun-helper.exe" "$folder/zel-tun-helper.exe"
check "the replaced ones are kept as *.previous" sh -c 'cmp -s "$1/zel-tun-helper.exe" "$2/zel-tun-helper.exe.previous" &&
  cmp -s "$1/zel-tun-ctl.exe" "$2/zel-tun-ctl.exe.previous"' - "$first" "$folder"
check "the helper answers ping" answers

echo "== a version that does not answer: rolled back by itself"
broken="$work/broken"
mkdir -p "$broken"
head -c 65536 /dev/zero >"$broken/zel-tun-helper.exe"
cp "$build/bin/zel-tun-ctl.exe" "$broken/"
wait_seconds=4 script "$folder" upgrade.cmd "$(win "$broken")"
check "exit 7" is "$code" 7
check "says the previous version is back" says "the previous version was put back and answers"
check "the previous helper is back" same "$second/zel-tun-helper.exe" "$folder/zel-tun-helper.exe"
check "and answers" answers
check "deploy.log has it" logged "upgrade.cmd exit=7"

echo "== a client that cannot be replaced: a running one holds its file"
"$wine_exec" "C:\\Program Files\\ZEL TUN Helper\\zel-tun-ctl.exe" --pipe zel-deploy-nobody wait --timeout 60000 \
  >/dev/null 2>&1 &
holder=$!
sleep 1
wait_seconds=2 script "$folder" upgrade.cmd "$(win "$first")"
kill "$holder"
wait "$holder" 2>/dev/null || true
check "exit 6" is "$code" 6
check "says the previous version is back" says "the previous version was put back and started again"
check "the previous helper is back" same "$second/zel-tun-helper.exe" "$folder/zel-tun-helper.exe"
check "and answers" answers

echo "== uninstall.cmd"
script "$folder" uninstall.cmd
check "removes: exit 0" is "$code" 0
check "the service is gone" not_key "$service_key"
check "deploy.log has it" logged "uninstall.cmd exit=0 folder=C:\\Program Files\\ZEL TUN Helper: service ZelDeployTest removed"

echo "== install.cmd into a folder given, with a trailing backslash"
rm -rf "$drive_c/Other Place"
script "$first" install.cmd 'C:\Other Place\'
check "installs: exit 0" is "$code" 0
check "the service runs the copy there" is "$(reg_value "$service_key" ImagePath)" '"C:\Other Place\zel-tun-helper.exe"'
check "with the scripts beside it" test -f "$drive_c/Other Place/uninstall.cmd"
script "$drive_c/Other Place" uninstall.cmd
check "its uninstall.cmd removes it" not_key "$service_key"

# A link in the log folder's place, or a hard link at the log's name (any
# user may make either in ProgramData): the line never lands where they
# lead. (Windows removes the link and makes the folder afresh; Wine opens
# the link's target even when asked for the link, so the line is dropped.)
# A log file with another name elsewhere is replaced, never written.
echo "== the log folder replaced by a link"
rm -rf "$drive_c/ProgramData/ZEL TUN Helper"
mkdir -p "$work/elsewhere"
ln -s "$work/elsewhere" "$drive_c/ProgramData/ZEL TUN Helper"
script "$first" uninstall.cmd
check "nothing to remove: exit 0" is "$code" 0
check "nothing written through the link" absent "$work/elsewhere/deploy.log"
rm -f "$drive_c/ProgramData/ZEL TUN Helper"
check "the outcome still goes to the Application log" evented "/D|uninstall.cmd exit=0: service ZelDeployTest is not installed, nothing to do"

echo "== deploy.log a hard link to a file elsewhere"
printf 'not the record\n' >"$work/elsewhere/secret.txt"
rm -rf "$drive_c/ProgramData/ZEL TUN Helper"
mkdir -p "$drive_c/ProgramData/ZEL TUN Helper"
ln "$work/elsewhere/secret.txt" "$log"
script "$first" uninstall.cmd
check "nothing to remove: exit 0" is "$code" 0
check "the file elsewhere is untouched" is "$(cat "$work/elsewhere/secret.txt")" "not the record"
check "the record has a file of its own" logged "uninstall.cmd exit=0 folder="
rm -rf "$drive_c/ProgramData/ZEL TUN Helper"

finish deploy "$work/output.txt"
