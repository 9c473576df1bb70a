// The folder both logs live in, {ProgramData}\{logTag}, made safe before a
// file in it is touched.
//
// Any user may create folders under ProgramData, so a user could make the log
// folder first, own it, or plant a junction or link there that turns the
// helper's rotations (deletes and renames as SYSTEM) onto files of their
// choosing. So the folder is created with a protected DACL of its own, a link
// found in its place is removed (the link itself, never its target) and the
// folder created afresh, and a real folder that others may change is given
// back to Administrators with that DACL.
#pragma once

#include <windows.h>

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "common/error.h"
#include "common/win/file_id_win.h"
#include "rolling_log/rolling_file_win.h"
#include "trust/security_judgement_win.h"

namespace zel {

// The log folder's descriptor: SYSTEM and Administrators full control, Users
// read and execute (the client reads the logs), inherited by what is created
// inside, nothing inherited from above.
inline constexpr wchar_t LOG_FOLDER_DACL[] = L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)";

// Where an untrusted folder is moved: "{folder}.untrusted-{unix_ms}-{hex}",
// {hex} 16 random hexadecimal digits, so that nobody can take the name in
// advance.
Result<std::filesystem::path> aside_name(const std::filesystem::path& folder, std::uint64_t unix_ms);

// Makes `folder` safe to write in, by the step plan_log_folder (trust/)
// decides, carried out through the handle the folder was read by:
// - missing: created (missing ancestors with their default security) with
//   LOG_FOLDER_DACL;
// - a reparse point (junction, symbolic link): removed without following it
//   and created afresh; if it cannot be removed, the error (write no file);
// - a plain file: removed (that name only) and the folder created afresh;
// - a real folder that is not owned by SYSTEM or Administrators, or that
//   others may change: in a process with administrative rights, renamed
//   aside to aside_name() and created afresh ("log-folder:
//   moved aside {folder} to {aside} ({reason})"), since whoever made it keeps
//   what is inside and any handle opened while it was theirs. With
//   "ZEL_HELPER_DEV" = "1", or without administrative rights (console mode as
//   a user), it is re-secured in place instead: owner Administrators and
//   LOG_FOLDER_DACL; if that fails without administrative rights, writing
//   goes on as before, with them it is the error.
// On success, a line to log first when something was changed or could not
// be, e.g. "log-folder: re-secured {folder} ({reason})".
Result<std::optional<std::string>> prepare_log_folder(const std::filesystem::path& folder);

// prepare_log_folder at most once per folder while it stays the same real
// folder: later calls cost an attribute query and a look at the folder's
// identity. Each log keeps its own. Thread-safe.
class PreparedFolders {
 public:
  Result<std::optional<std::string>> prepare(const std::filesystem::path& folder);
  // prepare as a RollingFile's FolderMaker (this object must outlive it);
  // the line about a change goes to `told`, when given.
  FolderMaker folder_maker(std::function<void(std::string_view)> told = {});

 private:
  std::mutex lock_;
  std::map<std::wstring, win::FileId> ids_;  // under lock_
};

}  // namespace zel
