// Reading a small file whole, without the C++ stream and locale machinery
// (which would be linked into the helper for this one read).
#pragma once

#include <filesystem>
#include <string>

#include "common/error.h"

namespace zel::win {

// The file's bytes as they are. Shares reading and writing with others, so
// a file being edited can still be read; an open or read failure is an error.
Result<std::string> read_whole_file(const std::filesystem::path& path);

}  // namespace zel::win
