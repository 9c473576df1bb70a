#!/bin/sh
# Lays out the acceptance files from a Windows build into DEST: run.cmd, its
# runner and the stand-in core. The dist's acceptance zip and the Wine test
# take the same files.
set -eu
build="$1"
dest="$2"
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$dest"
# CR LF line ends, as Windows' cmd reads a script, whatever the checkout gave.
sed 's/\r*$/\r/' "$here/run.cmd" > "$dest/run.cmd"
cp "$build/bin/zel-acceptance.exe" "$dest/"
cp "$build/bin/fake_core.exe" "$dest/stand-in-core.exe"
