// Whether a folder is the helper's trusted log folder: one rule for the
// helper that writes the logs and for every client that reads them, so that
// nothing prints a history from a folder the helper would not write in.
//
// The reading (read_log_folder) is apart from the judgement
// (log_folder_distrust), which looks only at what was read.
#pragma once

#include <windows.h>

#include <filesystem>
#include <optional>
#include <string>

#include "common/error.h"
#include "common/win/handle_win.h"
#include "common/win/security_win.h"

namespace zel {

// What is at the log folder's path, read through one handle opened without
// following a link.
struct LogFolderReading {
  DWORD attributes = 0;
  // Owner and DACL; empty when they could not be read (see `unreadable`).
  win::UniqueLocal<PSECURITY_DESCRIPTOR> descriptor;
  std::optional<std::string> unreadable;
};

// Reads what `handle` (opened with FILE_READ_ATTRIBUTES, and READ_CONTROL
// where it could be) holds.
Result<LogFolderReading> read_log_folder(HANDLE handle);
// Opens `folder` without following a link and reads it; a missing folder is
// an error with its OS code (ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND).
Result<LogFolderReading> read_log_folder(const std::filesystem::path& folder);

// Why a folder with this owner and DACL is not one the helper writes in
// unchanged, or nothing: an owner or a writer other than SYSTEM,
// Administrators and TrustedInstaller.
std::optional<std::string> log_folder_descriptor_distrust(PSECURITY_DESCRIPTOR descriptor,
                                                          const win::TrustedPrincipals& trusted);

// The rule: a real folder (no link, no file) whose descriptor passes
// log_folder_descriptor_distrust. With the development switch
// (`development`, "ZEL_HELPER_DEV" = "1") the helper writes in any real
// folder, so the descriptor is not consulted. Returns why not, or nothing.
std::optional<std::string> log_folder_distrust(const LogFolderReading& reading, bool development,
                                               const win::TrustedPrincipals& trusted);

}  // namespace zel
