// Reading the helper's log files from outside: the last lines, then what is
// appended, across the rolling file's renames.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/error.h"

namespace zel {

// The last `lines` lines of `path`, as they are.
Result<std::string> read_log_tail(const std::filesystem::path& path, std::uint32_t lines);

// Writes the last `lines` lines of `path` to standard output.
Status print_log_tail(const std::filesystem::path& path, std::uint32_t lines);

// Writes the last `lines` lines, then keeps writing what is appended; after a
// rotation it goes on with the new file. A missing file is waited for. Returns
// only when reading fails.
Status follow_log(const std::filesystem::path& path, std::uint32_t lines);

}  // namespace zel
