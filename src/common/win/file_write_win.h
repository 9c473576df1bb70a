// Writing a buffer whole to a file handle.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string_view>

#include "common/error.h"

namespace zel::win {

// Writes `bytes` with as many WriteFile calls as it takes (at most 1 GiB
// each). A call that writes nothing is "failed to write whole buffer".
// `written`, when given, grows by what reached the file, also on failure.
Status write_all(HANDLE file, std::string_view bytes, std::uint64_t* written = nullptr);

}  // namespace zel::win
