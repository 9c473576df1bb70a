// The process-wide brand configuration, loaded once on first use.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "brand/brand_config.h"
#include "common/error.h"
#include "trust/brand_sidecar.h"

namespace zel {

// How long a sidecar that exists but is held (a sharing or lock violation)
// is tried again before the helper gives up on it.
inline constexpr std::chrono::milliseconds SIDECAR_RETRY_WINDOW{std::chrono::seconds(10)};

// The process's brand as loaded on the first call (other callers wait): the
// record, or, when the sidecar exists but could not be read even after
// SIDECAR_RETRY_WINDOW, "brand sidecar cannot be read ({path}): {err}". An
// absent sidecar gives the defaults; a malformed one is logged and gives
// the defaults. Every mode of the helper asks this first and ends on an
// error: it never runs as another brand than its sidecar names.
const Result<BrandConfig>& brand_load();

// The loaded brand; the defaults when the load failed (only the failure
// itself is then logged, into the default brand's folder).
const BrandConfig& brand_config();

// How the sidecar was found: "brand sidecar: {path} absent", "... read",
// "... malformed: {err}", "... not UTF-8", "... unreadable: {err}".
const std::string& brand_sidecar_state();

// "\\.\pipe\{pipeName}" of the process's brand.
std::string pipe_path();

// The sidecar in `folder` as the helper reads it: one that is held open or
// locked (a sharing or lock violation) is read again for up to
// `retry_window`; any other outcome is final at once.
SidecarRead read_sidecar_waiting(const std::filesystem::path& folder,
                                 std::chrono::milliseconds retry_window = SIDECAR_RETRY_WINDOW);

// Reads the sidecar in `folder`, trying again for up to `retry_window` while
// it is held. A missing file gives the defaults silently; a malformed one, or
// one that is not UTF-8, is logged into the default brand's log folder and
// gives the defaults; one that cannot be read is the error.
Result<BrandConfig> load_brand_config_from(const std::filesystem::path& folder,
                                           std::chrono::milliseconds retry_window = SIDECAR_RETRY_WINDOW,
                                           std::string* state = nullptr);

}  // namespace zel
