// The size of an open file, as the log writer and the log reader need it.
#pragma once

#include <windows.h>

#include <cstdint>

#include "common/error.h"

namespace zel::win {

// The size in bytes of the file behind `file` (opened with at least
// FILE_READ_ATTRIBUTES); a failed GetFileSizeEx is the error.
Result<std::uint64_t> file_size(HANDLE file);

}  // namespace zel::win
