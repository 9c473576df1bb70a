#include "rolling_log/helper_log_win.h"

#include <windows.h>

#include <mutex>
#include <string>

#include "common/win/log_location_win.h"
#include "rolling_log/log_clock_win.h"
#include "rolling_log/log_entry.h"
#include "rolling_log/log_folder_win.h"
#include "rolling_log/rolling_file_win.h"

namespace zel {

namespace {

// Never destroyed: threads that outlive main() still log.
std::mutex& helper_log_lock() {
  static std::mutex& lock = *new std::mutex;
  return lock;
}

// Later openings: the folder was prepared just before (cached), or is
// prepared anew if it changed meanwhile.
Status prepare_quietly(const std::filesystem::path& folder) {
  auto prepared = prepare_log_folder(folder);
  if (!prepared) return std::move(prepared).error();
  return {};
}

}  // namespace

void log_line_in(std::string_view log_tag, std::string_view message) noexcept {
  // Nothing escapes: an entry that cannot even be made (memory) is dropped.
  try {
    const std::filesystem::path folder = win::log_folder(log_tag);
    // std::mutex is never poisoned: a failed entry leaves it usable.
    std::lock_guard<std::mutex> guard(helper_log_lock());
    // No file is touched in a folder that is not safe to write in.
    auto prepared = prepare_log_folder(folder);
    if (!prepared) return;
    RollingFile file(folder / win::HELPER_LOG_NAME, LOG_FILE_LIMIT, &prepare_quietly);
    if (*prepared) (void)file.append(format_log_entry(unix_ms_now(), **prepared));
    const std::string entry = format_log_entry(unix_ms_now(), message);
    (void)file.append(entry);  // a lost entry is not reported anywhere
  } catch (...) {
  }
}

}  // namespace zel
