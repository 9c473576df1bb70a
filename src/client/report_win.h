// `zel-tun-ctl report`: everything support needs in one new UTF-8 text file.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "client/doctor_win.h"
#include "common/error.h"

namespace zel {

// How much of each log's end the report holds.
inline constexpr std::uint64_t REPORT_LOG_BYTES = 256 * 1024;

// Writes the report into `file`, or into zel-tun-report-{yyyyMMdd-HHmmss}.txt
// in the current folder, never over an existing file. Sections: the
// versions (ping), Windows, doctor's findings as JSON lines, the service as
// the manager holds it, the brand sidecar as read, the split-default
// routes, the last REPORT_LOG_BYTES of the helper log and of the core log.
// With `redact`, user names in paths and the current user's name become
// "<user>". What cannot be read is said in its section; the error is only
// for a file that could not be created or written. Returns the file's full
// path.
Result<std::filesystem::path> write_report(const ClientSetting& setting, const std::optional<std::string>& file,
                                           bool redact);

}  // namespace zel
