// Reading the brand sidecar of trust/brand_sidecar.h from a folder.
#pragma once

#include <filesystem>

#include "trust/brand_sidecar.h"

namespace zel {

// The sidecar in `folder`: a missing file (or folder) is absent, any other
// failure to read it unreadable with the error, bytes that are not UTF-8
// not_utf8.
SidecarRead read_sidecar(const std::filesystem::path& folder);

}  // namespace zel
