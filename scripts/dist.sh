#!/bin/sh
# Builds the two programs and packs what an operator installs into
# build/dist/zel-tun-helper-{version}.zip: the helper, the client (both
# signed when SIGN_CERT and SIGN_KEY name a certificate and its key), the
# deployment scripts, an example brand sidecar and the operator's guide.
# Nothing else, no test stand-in. Beside it the Windows Installer package
# zel-tun-helper-{version}.msi of the same two programs (signed too), and
# zel-tun-helper-{version}.msi.txt with its codes for detection rules.
# The acceptance run (run.cmd, its runner and
# the stand-in core) goes into a zip of its own beside it,
# zel-tun-helper-{version}-acceptance.zip, never into the operator's.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
version=$(sed -n 's/.*HELPER_VERSION = "\(.*\)";/\1/p' src/protocol/response.h)
cmake --preset windows >/dev/null
cmake --build --preset windows --target zel-tun-helper zel-tun-ctl zel-acceptance fake_core
# The package's fourth number is the one the programs' version resource got.
build_number=$(sed -n 's/.*VALUE "FileVersion", "[0-9]*\.[0-9]*\.[0-9]*\.\([0-9]*\)".*/\1/p' \
  build/windows/src/version/zel-tun-helper.rc)
[ -n "$build_number" ] || { echo "dist: no build number in the version resource" >&2; exit 1; }

name="zel-tun-helper-$version"
stage="build/dist/$name"
rm -rf "$stage" "build/dist/$name.zip" "$stage-acceptance" "build/dist/$name-acceptance.zip" "build/dist/$name.msi" \
  "build/dist/$name.msi.txt"
mkdir -p "$stage"
cp build/windows/bin/zel-tun-helper.exe build/windows/bin/zel-tun-ctl.exe "$stage/"
# The build keeps its debug information; the shipped copies do not need it.
if command -v x86_64-w64-mingw32-strip >/dev/null 2>&1; then
  x86_64-w64-mingw32-strip --strip-debug "$stage/zel-tun-helper.exe" "$stage/zel-tun-ctl.exe"
fi
# Signed when a key is given (make dist SIGN_CERT=… SIGN_KEY=…
# [SIGN_TIMESTAMP=…]); unsigned otherwise.
signing=""
if [ -n "${SIGN_CERT:-}" ] || [ -n "${SIGN_KEY:-}" ]; then
  [ -n "${SIGN_CERT:-}" ] && [ -n "${SIGN_KEY:-}" ] || { echo "dist: SIGN_CERT and SIGN_KEY go together" >&2; exit 2; }
  signing=yes
  sh scripts/sign.sh "$SIGN_CERT" "$SIGN_KEY" "$stage/zel-tun-helper.exe" "$stage/zel-tun-ctl.exe"
fi
# The package holds the programs as signed above; then it is signed itself.
product_code=$(sh scripts/msi.sh "$stage" "build/dist/$name.msi" "$version" "$build_number")
[ -z "$signing" ] || sh scripts/sign.sh "$SIGN_CERT" "$SIGN_KEY" "build/dist/$name.msi"
cat >"build/dist/$name.msi.txt" <<EOF
ProductName=ZEL TUN Helper
ProductVersion=$version.$build_number
ProductCode={$product_code}
UpgradeCode={$(sh scripts/msi.sh --upgrade-code)}
EOF
# Not named zel-tun-helper.brand.json: beside the program it would take effect.
cp docs/zel-tun-helper.brand.example.json "$stage/"
cp docs/operator-guide.md "$stage/"
cp deploy/install.cmd deploy/upgrade.cmd deploy/uninstall.cmd "$stage/"

sh tests/windows-acceptance/stage.sh build/windows "$stage-acceptance"
if command -v x86_64-w64-mingw32-strip >/dev/null 2>&1; then
  x86_64-w64-mingw32-strip --strip-debug "$stage-acceptance/zel-acceptance.exe" "$stage-acceptance/stand-in-core.exe"
fi

# zip_folder NAME: build/dist/NAME into build/dist/NAME.zip.
zip_folder() {
  if command -v zip >/dev/null 2>&1; then
    (cd build/dist && zip -q -r "$1.zip" "$1")
  else
    python3 - "build/dist" "$1" <<'PY'
import os, sys, zipfile
base, name = sys.argv[1], sys.argv[2]
with zipfile.ZipFile(os.path.join(base, name + ".zip"), "w", zipfile.ZIP_DEFLATED) as z:
    for folder, _, files in os.walk(os.path.join(base, name)):
        for f in sorted(files):
            path = os.path.join(folder, f)
            z.write(path, os.path.relpath(path, base))
PY
  fi
}
zip_folder "$name"
zip_folder "$name-acceptance"

# The operator's zip must hold no acceptance file.
python3 - "build/dist/$name.zip" "$stage-acceptance" <<'PY'
import os, sys, zipfile
names = {os.path.basename(n).lower() for n in zipfile.ZipFile(sys.argv[1]).namelist()}
mixed = sorted(names & {f.lower() for f in os.listdir(sys.argv[2])})
if mixed:
    sys.exit("dist: the operator's zip holds acceptance files: " + ", ".join(mixed))
PY
echo "build/dist/$name.msi: ProductCode {$product_code}, version $version.$build_number"
echo "build/dist/$name.zip:"
ls -1 "$stage" | sed 's/^/  /'
echo "build/dist/$name-acceptance.zip:"
ls -1 "$stage-acceptance" | sed 's/^/  /'
