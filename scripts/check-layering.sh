#!/bin/sh
# Fails when a source file under src/ includes a module that its own module
# may not depend on. The graph is the README's "Layout" list; keep both equal.
set -eu
root="${1:-$(cd "$(dirname "$0")/.." && pwd)}"
cd "$root/src"

allowed() {
  case "$1" in
    common) echo "common" ;;
    json) echo "common json" ;;
    rolling_log) echo "common rolling_log" ;;
    brand) echo "common json rolling_log brand" ;;
    control) echo "common json brand control" ;;
    routes) echo "common brand control routes" ;;
    guard) echo "common brand guard" ;;
    core) echo "common rolling_log brand control guard core" ;;
    client) echo "common json brand control routes client" ;;
    entry) echo "common json rolling_log brand control routes guard core entry" ;;
    *) echo "" ;;
  esac
}

status=0
for file in $(find . -name '*.h' -o -name '*.cpp' | sort); do
  module=$(echo "$file" | cut -d/ -f2)
  permitted=$(allowed "$module")
  if [ -z "$permitted" ]; then
    echo "$file: module '$module' is not in the layering graph"
    status=1
    continue
  fi
  for used in $(sed -n 's|^#include "\([a-z_]*\)/.*"|\1|p' "$file" | sort -u); do
    case " $permitted " in
      *" $used "*) ;;
      *) echo "$file: $module may not include $used/"; status=1 ;;
    esac
  done
done
[ $status -eq 0 ] && echo "layering: every include points down"
exit $status
