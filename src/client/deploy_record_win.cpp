/*
 * Appends one line to the deploy log once its folder has been prepared; when the preparation
 * fails, its error is returned and nothing is written.
 */
#include "client/deploy_record_win.h"

#include <string>

#include "common/win/log_location_win.h"
#include "rolling_log/log_clock_win.h"
#include "rolling_log/log_entry.h"
#include "rolling_log/log_folder_win.h"
#include "rolling_log/rolling_file_win.h"

namespace zel {

Status append_deploy_record(std::string_view line) {
  const std::filesystem::path folder = win::log_folder(DEPLOY_FOLDER_NAME);
  PreparedFolders folders;
  auto prepared = folders.prepare(folder);
  if (!prepared) return std::move(prepared).error();
  RollingFile file(folder / DEPLOY_LOG_NAME, LOG_FILE_LIMIT, folders.folder_maker());
  std::string bytes;
  // The note about the folder and the caller's line go out in one append, the note first.
  if (*prepared) bytes += format_log_entry(unix_ms_now(), **prepared);
  bytes += std::string(line) + "\r\n";
  return file.append(bytes);
}

}  // namespace zel
