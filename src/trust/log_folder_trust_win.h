// What the helper does with its log folder: one rule for the helper that
// writes the logs and for every client that reads them, so that nothing
// prints a history from a folder the helper would not write in.
//
// The reading (read_log_folder) is apart from the decision
// (plan_log_folder), which looks only at what was read. The helper carries
// out the step through the handle it read by; a client asks whether the
// step leaves the helper writing in the folder as it stands.
#pragma once

#include <windows.h>

#include <filesystem>
#include <optional>
#include <string>

#include "common/error.h"
#include "common/win/handle_win.h"
#include "trust/security_judgement_win.h"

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
                                                          const trust::TrustedPrincipals& trusted);

enum class LogFolderStep {
  create,       // nothing at the path: made with the log folder's descriptor
  use,          // a real folder only SYSTEM and Administrators control
  remove_link,  // a link: the name removed without following it, made afresh
  remove_file,  // a file in its place: removed, made afresh
  move_aside,   // a folder others control: renamed aside, made afresh
  re_secure,    // the same, kept: owner and DACL set in place
  refuse,       // its descriptor cannot be read, nor may it move: no entry
};

struct LogFolderPlan {
  LogFolderStep step = LogFolderStep::create;
  std::string reason;  // why the folder is not used as it is
};

// How a folder others control is dealt with. Moving aside serves a helper
// with administrative rights (`elevated`), which others could otherwise
// turn against files of their choosing; a helper without them gains
// nothing from it, and the development switch (`development`) keeps the
// folder in place: under Wine every folder reads as changeable by others,
// so moving would start a fresh log at every start.
constexpr LogFolderStep untrusted_folder_step(bool development, bool elevated) {
  return elevated && !development ? LogFolderStep::move_aside : LogFolderStep::re_secure;
}

// The decision on what was read at the path (`reading`; nothing when
// nothing is there): reasons "it is a link", "it is not a folder", the
// descriptor's (log_folder_descriptor_distrust) or why it could not be read.
LogFolderPlan plan_log_folder(const LogFolderReading* reading, bool development, bool elevated,
                              const trust::TrustedPrincipals& trusted);

// Whether the helper then writes in the very folder that was read.
constexpr bool writes_in_place(LogFolderStep step) {
  return step == LogFolderStep::use || step == LogFolderStep::re_secure;
}

}  // namespace zel
