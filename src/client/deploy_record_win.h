// The deploy scripts' record: one line per run in
// {ProgramData}\ZEL TUN Helper\deploy.log, which distribution tools that
// keep only an exit code leave for the administrator. Any user may make
// that folder first, or plant a link or a hard link at the file's name, so
// the line goes in only as the helper's own logs do: the folder made safe
// by the log-folder rule (moved aside or re-secured), the file opened
// without following links and refused when it has another name elsewhere.
#pragma once

#include <string_view>

#include "common/error.h"

namespace zel {

inline constexpr std::string_view DEPLOY_FOLDER_NAME = "ZEL TUN Helper";
inline constexpr std::wstring_view DEPLOY_LOG_NAME = L"deploy.log";

// Appends `line` and a CR LF; a line about the folder first when it had to
// be made safe. Needs administrative rights, as the scripts have.
Status append_deploy_record(std::string_view line);

}  // namespace zel
