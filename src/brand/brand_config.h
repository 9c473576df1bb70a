// The brand configuration: four names that differ between deployments.
//
// Defaults are compiled in; the sidecar "zel-tun-helper.brand.json" next to
// the program file overrides them. This part is the portable reading of the
// sidecar's text; loading it once per process is in brand_config_win.h.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"
#include "trust/brand_sidecar.h"

namespace zel {

// The default brand word, also the log folder used before the brand is known.
inline constexpr std::string_view DEFAULT_LOG_TAG = "nimbrook";

struct BrandConfig {
  std::string serviceName = "ZELTunHelper_nimbrook";
  std::string pipeName = "com.nimbrook.tun-helper";
  std::string coreName = "nb-core.exe";
  std::string logTag = std::string(DEFAULT_LOG_TAG);
};

// Reads the sidecar's bytes: UTF-8, a leading byte order mark skipped,
// holding an object with any of the four keys (others are skipped), or an
// array of at most four strings in field order. Absent keys keep their
// defaults. Errors carry the reader's message with its position; bytes that
// are not UTF-8 are "UTF-16 text: save the sidecar as UTF-8" (behind a
// UTF-16 byte order mark) or "not UTF-8 text: save the sidecar as UTF-8".
Result<BrandConfig> parse_brand_sidecar(std::string_view text);

// The brand a sidecar as read gives: its fields when it was read and is
// well formed; the defaults when it is absent, unreadable or not UTF-8; the
// reader's error when it is malformed (whose caller falls back on the
// defaults).
Result<BrandConfig> brand_of(const SidecarRead& sidecar);

// "\\.\pipe\{pipe_name}": the local pipe of that name.
std::string pipe_path_of_name(std::string_view pipe_name);

// "\\.\pipe\{pipeName}".
std::string pipe_path_of(const BrandConfig& brand);

// "ZEL TUN Helper [{logTag}]".
std::string service_display_name(const BrandConfig& brand);

}  // namespace zel
