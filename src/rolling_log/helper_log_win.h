// The helper's own log: {ProgramData}\{logTag}\tun-helper.log.
//
// One entry "[unix_ms={ms}] {message}\n" per call, appended through a fresh
// RollingFile under one process-wide lock (the clock is read under the lock,
// so entries are in timestamp order). Logging never fails its caller: an
// entry that cannot be written is dropped and the next one tries again.
// The folder is prepared first (log_folder_win.h); what that changed is
// logged once, before the entry, and a folder that cannot be made safe gets
// no entry at all.
#pragma once

#include <string_view>

namespace zel {

// Logs into the folder `log_tag`. Most callers want log_line() of the brand,
// which knows the tag; the brand loader itself cannot wait for the brand.
void log_line_in(std::string_view log_tag, std::string_view message) noexcept;

}  // namespace zel
