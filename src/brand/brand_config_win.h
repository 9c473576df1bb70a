// The process-wide brand configuration, loaded once on first use.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "brand/brand_config.h"
#include "common/error.h"

namespace zel {

// Loads on the first call (other callers wait), then returns the same record.
// Never fails: anything that goes wrong gives the defaults.
const BrandConfig& brand_config();

// "\\.\pipe\{pipeName}" of the process's brand.
std::string pipe_path();

// Reads the sidecar in `folder`. A missing or unreadable file gives the
// defaults silently; a malformed one, or one that is not UTF-8, is logged
// into the default brand's log folder and gives the defaults.
BrandConfig load_brand_config_from(const std::filesystem::path& folder);

}  // namespace zel
