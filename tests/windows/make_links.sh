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
# A link a user made in their own profile, to a folder elsewhere: the data
# path tests refuse a core's data folder through it. In every profile of
# the test prefix (the Wine user's name is the Unix one's, whichever that is).
root=$(cd "$(dirname "$0")/../.." && pwd)
prefix="${ZEL_WINEPREFIX:-$root/build/wine-test}"
for profile in "$prefix"/drive_c/users/*/; do
  [ "$(basename "$profile")" = Public ] && continue
  rm -f "$profile/zel-test-link"
  ln -s "$dir/folder" "$profile/zel-test-link"
done
