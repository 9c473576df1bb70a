#!/usr/bin/env python3
"""Writes src/json/unicode_escape_table.cpp: which code points error messages
show as \\u{...} (Rust's Debug form of a str) and which as themselves.

Escaped: Grapheme_Extend, and the general categories Cc Cf Cs Co Cn Zl Zp Zs
except U+0020. The backslash forms (\\t, \\n, ...) are the reader's business.

Usage: scripts/gen_unicode_escape_table.py [UCD_DIR] > src/json/unicode_escape_table.cpp
UCD_DIR holds UnicodeData.txt and DerivedCoreProperties.txt (Debian's
unicode-data package puts them in /usr/share/unicode, the default).
"""

import os
import re
import sys

ESCAPED_CATEGORIES = {"Cc", "Cf", "Cs", "Co", "Cn", "Zl", "Zp", "Zs"}
LIMIT = 0x110000


def read_categories(path):
    """General category per code point; absent ones are unassigned (Cn)."""
    categories = {}
    first = None
    with open(path, encoding="utf-8") as f:
        for line in f:
            fields = line.split(";")
            code, name, category = int(fields[0], 16), fields[1], fields[2]
            # Large blocks (CJK, Hangul, private use, ...) come as a First/Last pair.
            if name.endswith(", First>"):
                first = code
                continue
            if name.endswith(", Last>"):
                for c in range(first, code + 1):
                    categories[c] = category
                first = None
                continue
            categories[code] = category
    return categories


def read_property(path, wanted):
    points = set()
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            codes, prop = (part.strip() for part in line.split(";"))
            if prop != wanted:
                continue
            low, _, high = codes.partition("..")
            points.update(range(int(low, 16), int(high or low, 16) + 1))
    return points


def read_version(path):
    with open(path, encoding="utf-8") as f:
        match = re.match(r"# DerivedCoreProperties-(\d+\.\d+\.\d+)\.txt", f.readline())
    if not match:
        sys.exit(f"{path}: no version on its first line")
    return match.group(1)


def toggles_by_plane(escaped):
    """For each plane, the low 16 bits of the code points where escaping
    switches on or off, each plane starting in the escaped state."""
    planes = []
    for plane in range(17):
        toggles = []
        state = True
        for low in range(0x10000):
            now = escaped((plane << 16) | low)
            if now != state:
                toggles.append(low)
                state = now
        planes.append(toggles)
    return planes


def main():
    ucd = sys.argv[1] if len(sys.argv) > 1 else "/usr/share/unicode"
    derived = os.path.join(ucd, "DerivedCoreProperties.txt")
    version = read_version(derived)
    categories = read_categories(os.path.join(ucd, "UnicodeData.txt"))
    extenders = read_property(derived, "Grapheme_Extend")

    def escaped(c):
        if c == 0x20:
            return False
        return c in extenders or categories.get(c, "Cn") in ESCAPED_CATEGORIES

    planes = toggles_by_plane(escaped)
    starts = [0]
    for toggles in planes:
        starts.append(starts[-1] + len(toggles))

    out = sys.stdout
    out.write(f"""\
// Generated from Unicode {version} (UnicodeData.txt, DerivedCoreProperties.txt)
// by scripts/gen_unicode_escape_table.py; do not edit. To regenerate:
//   scripts/gen_unicode_escape_table.py /usr/share/unicode > src/json/unicode_escape_table.cpp
#include "json/unicode_escape_table.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace zel::json {{

namespace {{

// Per plane, the sorted low 16 bits of the code points where escaping
// switches; every plane starts escaped, so an even number of switches at or
// below a code point means it is escaped.
// clang-format off
constexpr std::uint16_t kToggles[] = {{
""")
    for plane, toggles in enumerate(planes):
        if not toggles:
            continue
        out.write(f"    // U+{plane << 16:04X}..U+{(plane << 16) | 0xFFFF:04X}\n")
        for i in range(0, len(toggles), 14):
            out.write("    " + " ".join(f"0x{t:04x}," for t in toggles[i:i + 14]) + "\n")
    out.write("};\n\n")
    out.write("// Where each plane's switches begin in kToggles; the last entry ends plane 16.\n")
    out.write("constexpr std::uint16_t kPlaneStart[] = {\n")
    out.write("    " + " ".join(f"{s}," for s in starts) + "\n};\n")
    out.write("// clang-format on\n")
    out.write("""
}  // namespace

bool shown_escaped(char32_t c) {
  if (c > 0x10FFFF) return true;
  const std::uint32_t plane = c >> 16;
  const auto begin = std::begin(kToggles) + kPlaneStart[plane];
  const auto end = std::begin(kToggles) + kPlaneStart[plane + 1];
  const auto switches = std::upper_bound(begin, end, static_cast<std::uint16_t>(c & 0xFFFF)) - begin;
  return switches % 2 == 0;
}

}  // namespace zel::json
""")


if __name__ == "__main__":
    main()
