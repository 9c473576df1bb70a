#!/bin/sh
# Builds the Windows Installer package of the helper:
#   msi.sh STAGE OUT VERSION BUILD
# STAGE: the folder holding zel-tun-helper.exe and zel-tun-ctl.exe (signed
# already when they are to be); OUT: the package to write; VERSION: the
# three numbers (0.1.0); BUILD: the commit count, the package's fourth number.
# Prints the package's product code. deploy/zel-tun-helper.wxs gives the
# files, the folder and the upgrade rules; what wixl cannot express (the
# custom actions in their places, the sidecar's copy and removal, builds of
# one version replacing each other) is added here with msibuild.
set -eu
# Fixed for every build of the product: detection rules and major upgrades
# find it by this code (msi.sh --upgrade-code prints it). The product code is
# derived from it and the full version, so that a rebuild of one commit
# carries the same product code and every build of another commit a new one.
upgrade_code="DC56B34F-9C41-4628-B185-BFCEBB417A51"
if [ "${1:-}" = "--upgrade-code" ]; then
  echo "$upgrade_code"
  exit 0
fi
stage="$1"
out="$2"
version="$3"
build="$4"
root=$(cd "$(dirname "$0")/.." && pwd)
case "$version" in *[!0-9.]* | "") echo "msi: bad version: $version" >&2; exit 2 ;; esac
case "$build" in *[!0-9]* | "") echo "msi: bad build number: $build" >&2; exit 2 ;; esac

product_code=$(python3 -c 'import sys, uuid; print(str(uuid.uuid5(uuid.UUID(sys.argv[1]), sys.argv[2])).upper())' \
  "$upgrade_code" "$version.$build")

out_abs="$(cd "$(dirname "$out")" && pwd)/$(basename "$out")"
rm -f "$out_abs"
# wixl takes the files' sources relative to the folder it runs in.
(cd "$stage" && wixl -a x64 -D Version="$version.$build" -D Build="$build" -D ProductCode="$product_code" \
  -D UpgradeCode="$upgrade_code" \
  -o "$out_abs" "$root/deploy/zel-tun-helper.wxs")

# Custom action types: 18 runs a file of the package; +1024 deferred (in the
# installation script, after the files), +2048 without impersonation (as
# the installer, SYSTEM on Windows), +256 in rollback only, +64 whatever its
# exit code; 51 sets a property. The exit code of a checked action decides:
# a failure rolls the whole installation back (1603).
#
# Installation: the files, then the helper's --install (service,
# description, recovery, event source, the checks of its own path), then
# the client waits for its ping. When the wait fails, the rollback runs the
# helper's --uninstall before the files are taken back; when --install
# itself fails it does not, since the service it found (ERROR_SERVICE_EXISTS:
# one installed by hand or by the scripts) is not this package's to remove.
# Removal: --uninstall (stop, which ends the core; delete; the routes swept)
# before the files go; its failure stops the removal (repair first, see the
# operator's guide). Repair: --uninstall of the installed program (ignored
# when it is missing or fails), the files again, then --install and the wait.
# A major upgrade removes the previous build first, which runs that build's
# --uninstall, then installs this one; the removal is part of this
# installation (after InstallInitialize), so that an installation that
# fails puts the previous build back, its service with it (the previous
# build's rollback runs its --install).
#
# The sidecar: BRAND_SIDECAR, the distributor's file (a full path, or a path
# relative to the package's folder: a tool's cache or a share), is copied
# as zel-tun-helper.brand.json beside the helper before --install reads it
# (MoveFile, its source column empty: the property is the file's path; a
# path naming no file copies nothing). The installer reads it as itself; the
# helper reads only the copy.
# It is removed with the product (RemoveFile, through a folder property set
# only then), not when an upgrade removes the previous build.
install_when='NOT REMOVE~="ALL" AND (NOT Installed OR REINSTALL)'
# Neither a drive (C:\…) nor a share or root (\\server\…, \…): beside the package.
relative_sidecar='BRAND_SIDECAR AND NOT (BRAND_SIDECAR >< ":" OR BRAND_SIDECAR << "\")'
# The files carry no version in the package: a test's or a rebuild's
# package may name another build than the file holds, and the installer
# then keeps the file it judges newer. An upgrade removes the previous
# build's files first; a repair is asked to replace every file (/fa).
# Upgrade attributes 513: features migrated, the maximum (this version's
# three numbers) included.
# One query at a time, in this order; an action row and a sequence row each.
sql() { msibuild "$out_abs" -q "$1"; }
action() { # action NAME TYPE SOURCE TARGET
  sql "INSERT INTO \`CustomAction\` (\`Action\`, \`Type\`, \`Source\`, \`Target\`) VALUES ('$1', $2, '$3', '$4')"
}
step() { # step ACTION CONDITION SEQUENCE
  sql "INSERT INTO \`InstallExecuteSequence\` (\`Action\`, \`Condition\`, \`Sequence\`) VALUES ('$1', '$2', $3)"
}
sql "DELETE FROM \`Upgrade\` WHERE \`ActionProperty\` = 'WIX_UPGRADE_DETECTED'"
sql "INSERT INTO \`Upgrade\` (\`UpgradeCode\`, \`VersionMax\`, \`Attributes\`, \`ActionProperty\`) VALUES
      ('{$upgrade_code}', '$version.$build', 513, 'WIX_UPGRADE_DETECTED')"
sql "DELETE FROM \`InstallExecuteSequence\` WHERE \`Action\` = 'RemoveExistingProducts'"
sql "INSERT INTO \`InstallExecuteSequence\` (\`Action\`, \`Sequence\`) VALUES ('RemoveExistingProducts', 1501)"
sql "INSERT INTO \`InstallExecuteSequence\` (\`Action\`, \`Sequence\`) VALUES ('MoveFiles', 3800)"
step ResolveSource "$relative_sidecar AND NOT Installed" 1001
action SidecarBesidePackage 51 ZEL_SIDECAR_SOURCE '[SourceDir][BRAND_SIDECAR]'
action SidecarByPath 51 ZEL_SIDECAR_SOURCE '[BRAND_SIDECAR]'
step SidecarBesidePackage "$relative_sidecar" 1002
step SidecarByPath "BRAND_SIDECAR AND NOT ($relative_sidecar)" 1003
action HelperUninstallRollback 3410 HelperExe --install
action HelperUninstall 3090 HelperExe --uninstall
action HelperRepairRollback 3410 HelperExe --install
action HelperRepairStop 3154 HelperExe --uninstall
action HelperInstallRollback 3410 HelperExe --uninstall
action HelperInstall 3090 HelperExe --install
action HelperWait 3090 CtlExe 'wait --timeout 60000'
action SidecarRemoval 51 ZEL_SIDECAR_REMOVE '[HelperFolder]'
step HelperUninstallRollback 'REMOVE~="ALL"' 1801
step HelperUninstall 'REMOVE~="ALL"' 1802
step HelperRepairRollback 'REINSTALL AND NOT REMOVE~="ALL"' 1803
step HelperRepairStop 'REINSTALL AND NOT REMOVE~="ALL"' 1804
step SidecarRemoval 'REMOVE~="ALL" AND NOT UPGRADINGPRODUCTCODE' 3499
step HelperInstall "$install_when" 4001
step HelperInstallRollback "$install_when" 4002
step HelperWait "$install_when" 4003
sql "CREATE TABLE \`MoveFile\` (\`FileKey\` CHAR(72) NOT NULL, \`Component_\` CHAR(72) NOT NULL,
      \`SourceName\` CHAR(255) LOCALIZABLE, \`DestName\` CHAR(255) LOCALIZABLE, \`SourceFolder\` CHAR(72),
      \`DestFolder\` CHAR(72) NOT NULL, \`Options\` SHORT NOT NULL PRIMARY KEY \`FileKey\`)"
sql "INSERT INTO \`MoveFile\` (\`FileKey\`, \`Component_\`, \`DestName\`, \`SourceFolder\`, \`DestFolder\`, \`Options\`)
      VALUES ('Sidecar', 'Helper', 'zel-tun-helper.brand.json', 'ZEL_SIDECAR_SOURCE', 'HelperFolder', 0)"
sql "INSERT INTO \`RemoveFile\` (\`FileKey\`, \`Component_\`, \`FileName\`, \`DirProperty\`, \`InstallMode\`)
      VALUES ('Sidecar', 'Helper', 'zel-tun-helper.brand.json', 'ZEL_SIDECAR_REMOVE', 2)"
echo "$product_code"
