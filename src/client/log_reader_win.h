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
#include "trust/development_switch_win.h"
#include "trust/log_folder_trust_win.h"

namespace zel {

// The log folder judged by the helper's own rule
// (trust/log_folder_trust_win.h) before anything in it is read: trusted
// when the service would write in it as it stands. A folder
// that is not there yet is neither: nothing may be read from it by name,
// since any user may create it in the meantime; a reader waits for it and
// judges it then.
struct LogFolderCheck {
  enum class State { trusted, missing, untrusted };
  State state = State::missing;
  std::string reason;  // for `untrusted`: why, with the failing call if one failed
  // For `untrusted`: "{folder} is not the helper's log folder ({reason});
  // run zel-tun-ctl doctor".
  std::string refusal;
};
// `development`: the development switch as the helper in question sees it
// (this process's environment, or the service's).
LogFolderCheck check_log_folder(const std::filesystem::path& folder, bool development = helper_development_mode());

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
// waited for ("zel-tun-ctl: waiting for {path}" on standard error, unless
// `waiting_said`). Returns only when reading fails.
Status follow_log(const std::filesystem::path& path, std::uint32_t lines, const LogOutput& out,
                  bool waiting_said = false);

}  // namespace zel
