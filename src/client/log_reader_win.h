// Reading the helper's log files from outside: the last lines, then what is
// appended, across the rolling file's renames.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace zel {

// Why the client will not print from `folder`, by the helper's own rule
// (trust/log_folder_trust_win.h): "{folder} is not the helper's log folder
// ({reason}); run zel-tun-ctl doctor". Nothing when it is trusted, or when
// nothing is there yet (the helper makes it).
std::optional<std::string> untrusted_log_folder(const std::filesystem::path& folder);

// The last `lines` lines of `path`, as they are.
Result<std::string> read_log_tail(const std::filesystem::path& path, std::uint32_t lines);

// At most the last `max_bytes` bytes of `path`, from the first line that
// begins within them (the whole file when it is smaller).
Result<std::string> read_log_bytes_tail(const std::filesystem::path& path, std::uint64_t max_bytes);

// Where the bytes read go, chunk by chunk.
using LogOutput = std::function<void(std::string_view bytes)>;

// Hands the last `lines` lines of `path` to `out`.
Status print_log_tail(const std::filesystem::path& path, std::uint32_t lines, const LogOutput& out);

// Hands over the last `lines` lines, then keeps handing over what is
// appended; after a rotation it goes on with the new file. A missing file is
// waited for. Returns only when reading fails.
Status follow_log(const std::filesystem::path& path, std::uint32_t lines, const LogOutput& out);

}  // namespace zel
