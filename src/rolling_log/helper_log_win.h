// The helper's own log: {ProgramData}\{logTag}\tun-helper.log.
//
// One entry "[unix_ms={ms}] {message}\n" per call, appended under one
// process-wide lock (the clock is read under the lock, so entries are in
// timestamp order). The folder is computed anew for every entry; the files of
// the current folder are held open between entries (rolling_file_win.h), so
// no reader can stop the writer, and are let go and opened afresh when the
// folder changes. The folder is prepared first (log_folder_win.h); what that
// changed is logged once, before the entry, and a folder that cannot be made
// safe gets no entry at all.
//
// Logging never fails its caller, but a lost entry is never silent: entries
// that cannot be written are counted, and the first entry written again is
// preceded by "log: {n} entries could not be written ({err})". The first
// failure after a success, and every hour while failures last, also go to
// the failure reporter (the service's Application log; standard error
// elsewhere).
#pragma once

#include <chrono>
#include <string_view>

namespace zel {

// Logs into the folder `log_tag`. Most callers want log_line() of the brand,
// which knows the tag; the brand loader itself cannot wait for the brand.
void log_line_in(std::string_view log_tag, std::string_view message) noexcept;

// Where a log that cannot be written is reported: a function of the failure
// text ("{file}: {err}"). Standard error until one is set; the service sets
// its Application log. Also used by the core log's writer. A failure that
// lasts is reported to a newly set reporter at the next failure.
using LogFailureReporter = void (*)(std::string_view detail);
void set_log_failure_reporter(LogFailureReporter reporter);
void report_log_failure(std::string_view detail) noexcept;

// How often a failure that lasts is reported again.
inline constexpr std::chrono::hours LOG_FAILURE_REPORT_INTERVAL{1};

// The clock that spaces those reports: the steady clock unless set (tests
// move one by hand rather than wait an hour); nullptr sets it back.
using LogFailureClock = std::chrono::steady_clock::time_point (*)();
void set_log_failure_clock(LogFailureClock clock);

// Lets go of the helper log's files; the next entry opens them again. For
// tests that remove the folder.
void close_helper_log() noexcept;

}  // namespace zel
