// Finding the core program and vetting it before it runs as SYSTEM.
//
// The core is judged through one handle on the file it names, kept open
// until the launch has created the process and compared that process's
// image with it. The launch runs it by the final path of that handle, every
// folder of which is judged too: a link or a folder a user can rename on
// the way cannot send the launch, its working folder or what the core loads
// from beside itself anywhere else.
#pragma once

#include <windows.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "common/error.h"
#include "common/win/file_id_win.h"
#include "common/win/handle_win.h"
#include "trust/core_location_win.h"

namespace zel {

// The core as vetted: its path as located, and the file that path named
// when it was checked (links followed), opened with read sharing only, so
// the file itself is neither written, renamed nor deleted while it is held.
// `final_path` is the file's own path, links resolved: the one the process
// is created from; `path` names the core in answers and the log.
struct VettedCore {
  std::filesystem::path path;
  std::filesystem::path final_path;
  win::UniqueFile file;
  win::FileId id;
};

// core_location_of (trust/core_location_win.h) over "ZEL_NB_CORE" when it
// is valid Unicode and the helper's own folder. Errors: "current_exe failed:
// {err}", "cannot determine service dir".
Result<std::filesystem::path> locate_core();

// The verdicts of core_trust (trust/core_location_win.h) in their order: the
// file, its folder, then every folder from the volume's root down to it.
// `final` is the file's final path, whose parent is its folder (for a link:
// the target's folder). Fails with the file, folder or folder-chain refusal
// text carrying the detail; `path` is the core path as located, for the
// file's text.
Status check_core_acls(const std::filesystem::path& path, HANDLE core, const std::filesystem::path& final);
Status check_core_acls(const std::filesystem::path& path, HANDLE core, const std::filesystem::path& final,
                       const AclChecker& check);

// The refusal tarn-start makes of `verdicts` (core_trust's) on the core
// located at `path`: the file's text, the folder's or the folder chain's,
// in that order; nothing when none applies.
Status core_refusal(const std::filesystem::path& path, CoreTrust verdicts);

// The whole gate, as "tarn-start" runs it: locate (wrapped as "locate
// nb-core: {reason}"), the file test, the file's final path, and the ACL
// and folder-chain checks unless "ZEL_HELPER_DEV" is exactly "1". The file
// is opened through `open` (a user's oplock can stall it).
Result<VettedCore> vet_core(FileOpener open = &CreateFileW);

}  // namespace zel
