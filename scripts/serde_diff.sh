#!/bin/sh
# Compares the request reader's answers with serde_json's on the lines in
# tests/differential/lines.txt. Not part of `make test`: it needs cargo and
# Debian's librust-serde-json-dev and librust-serde-derive-dev, and builds
# offline against /usr/share/cargo/registry.
# Debian's serde (1.0.152) names some floats in type errors unlike newer
# releases (`-0` and `100000000000000000000` for `-0.0` and `1e20`), so the
# lines leave those out; its serde_json (1.0.87) may also place a few errors
# at other columns than newer releases. Which characters show as \u{...}
# follows the Rust toolchain's Unicode version, so the lines keep to
# characters whose properties have not changed since Unicode 15.0.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
registry=/usr/share/cargo/registry
if ! command -v cargo >/dev/null || ! ls -d "$registry"/serde_json-* "$registry"/serde_derive-* >/dev/null 2>&1; then
  echo "needs cargo and: apt-get install librust-serde-json-dev librust-serde-derive-dev" >&2
  exit 1
fi
out="$root/build/differential"
mkdir -p "$out/cargo-home"
cat >"$out/cargo-home/config.toml" <<TOML
[source.crates-io]
replace-with = "debian"
[source.debian]
directory = "$registry"
[net]
offline = true
TOML

CARGO_HOME="$out/cargo-home" cargo build -q --release \
  --manifest-path tests/differential/Cargo.toml --target-dir "$out/target"
cmake --preset host >/dev/null
cmake --build --preset host --target zel_control
g++ -std=c++20 -fsanitize=address,undefined -Isrc tests/differential/parse_lines.cpp \
  build/host/src/libzel_control.a build/host/src/libzel_brand.a build/host/src/libzel_json.a \
  build/host/src/libzel_rolling_log.a build/host/src/libzel_common.a -o "$out/parse_lines"

"$out/target/release/request-reference" <tests/differential/lines.txt >"$out/reference.txt"
"$out/parse_lines" <tests/differential/lines.txt >"$out/helper.txt"
if diff -u --label reference --label helper "$out/reference.txt" "$out/helper.txt"; then
  echo "serde_json and the reader agree on $(wc -l <tests/differential/lines.txt) lines"
else
  echo "(the diff's line numbers are those of tests/differential/lines.txt)"
  exit 1
fi
