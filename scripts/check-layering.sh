#!/bin/sh
# Fails when a source file under src/ includes a module that its own module
# may not depend on, or when the README's module list differs from the graph.
# The graph has one source: the DEPS of each zel_module() in src/CMakeLists.txt.
set -eu
root="${1:-$(cd "$(dirname "$0")/.." && pwd)}"

# "module dep dep ..." per line, in the order the modules are declared.
graph=$(awk '
  /^zel_module\(/ { collecting = 1; text = "" }
  collecting { text = text " " $0 }
  collecting && /\)[[:space:]]*$/ {
    collecting = 0
    gsub(/zel_module\(|\)/, "", text)
    n = split(text, words, /[[:space:]]+/)
    line = ""; in_deps = 0
    for (i = 1; i <= n; i++) {
      w = words[i]
      if (w == "") continue
      if (line == "") { line = w; continue }
      if (w == "DEPS") { in_deps = 1; continue }
      if (w == "PORTABLE" || w == "WINDOWS" || w == "WINDOWS_DEPS") { in_deps = 0; continue }
      if (in_deps) line = line " " w
    }
    print line
  }
' "$root/src/CMakeLists.txt")

allowed() {
  echo "$graph" | awk -v m="$1" '$1 == m { print; found = 1 } END { if (!found) print "" }'
}

status=0
cd "$root/src"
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

# The README lists the same graph, one line per module.
expected=$(echo "$graph" | awk '{
  line = "- `" $1 "` → "
  if (NF == 1) line = line "nothing"
  for (i = 2; i <= NF; i++) line = line (i > 2 ? ", " : "") "`" $i "`"
  print line
}')
listed=$(sed -n '/^<!-- module graph -->$/,/^<!-- end of module graph -->$/p' "$root/README.md" | grep '^- ' || true)
if [ "$expected" != "$listed" ]; then
  echo "README.md: the module list differs from src/CMakeLists.txt; it should read:"
  echo "$expected"
  status=1
fi
[ $status -eq 0 ] && echo "layering: every include points down, and the README lists the graph"
exit $status
