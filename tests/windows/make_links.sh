#!/bin/sh
# Prepares links for the core-file tests: Wine cannot create symbolic links
# itself (CreateSymbolicLinkW succeeds and creates nothing), but follows the
# ones the Unix side makes.
set -eu
dir="$1"
rm -rf "$dir"
mkdir -p "$dir/folder"
printf 'MZ' > "$dir/target.exe"
ln -s "$dir/target.exe" "$dir/link-to-file.exe"
ln -s "$dir/missing.exe" "$dir/link-to-missing.exe"
ln -s "$dir/folder" "$dir/link-to-folder"
