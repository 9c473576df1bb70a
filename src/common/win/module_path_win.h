// Where the running program file is.
#pragma once

#include <filesystem>

#include "common/error.h"

namespace zel::win {

// Full path of the running executable (GetModuleFileNameW, never truncated).
Result<std::filesystem::path> executable_path();

}  // namespace zel::win
