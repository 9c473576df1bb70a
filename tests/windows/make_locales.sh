#!/bin/sh
# Compiles the Unix locales whose ANSI code pages the code-page tests run
# under (932, 936, 949, 950, 1251) into a folder of the build tree; made
# once, kept between runs.
set -eu
dir="$1"
mkdir -p "$dir"
for locale in ja_JP zh_CN ko_KR zh_TW ru_RU; do
  [ -f "$dir/$locale.UTF-8/LC_CTYPE" ] && continue
  # localedef warns about some locales' sources and still writes them.
  localedef -i "$locale" -f UTF-8 "$dir/$locale.UTF-8" >/dev/null 2>&1 || [ -f "$dir/$locale.UTF-8/LC_CTYPE" ]
done
