#!/bin/sh
# Prepares links for the core-file and log-folder tests: Wine cannot create
# symbolic links itself (CreateSymbolicLinkW succeeds and creates nothing),
# but follows the ones the Unix side makes.
set -eu
dir="$1"
rm -rf "$dir"
mkdir -p "$dir/folder"
printf 'MZ' > "$dir/target.exe"
ln -s "$dir/target.exe" "$dir/link-to-file.exe"
ln -s "$dir/missing.exe" "$dir/link-to-missing.exe"
ln -s "$dir/folder" "$dir/link-to-folder"
# A log folder {ProgramData}\planted that a user made a link to another folder.
mkdir -p "$dir/log-target" "$dir/programdata"
ln -s "$dir/log-target" "$dir/programdata/planted"
# A core's folder reached through a link, as a user could make one, and a
# folder of the user's own that the link could be pointed at later.
mkdir -p "$dir/redirect/real-bin" "$dir/redirect/user-bin"
ln -s "$dir/redirect/real-bin" "$dir/redirect/bin"
ln -s "$dir/redirect/user-bin" "$dir/redirect/elsewhere"
