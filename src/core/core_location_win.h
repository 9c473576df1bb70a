// Finding the core program and vetting it before it runs as SYSTEM.
//
// The core is judged through one handle on the file it names, kept open
// until the launch has created the process and compared that process's
// image with it: whoever can rename a folder above the core cannot have
// another program run in place of the one that was checked.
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
struct VettedCore {
  std::filesystem::path path;
  win::UniqueFile file;
  win::FileId id;
};

// core_location_of (trust/core_location_win.h) over "ZEL_NB_CORE" when it
// is valid Unicode and the helper's own folder. Errors: "current_exe failed:
// {err}", "cannot determine service dir".
Result<std::filesystem::path> locate_core();

// The verdicts of core_trust: the file's refusal text first, then the
// folder's, each carrying the detail; `path` is the core path
// as located, for the file's text.
Status check_core_acls(const std::filesystem::path& path, HANDLE core);
Status check_core_acls(const std::filesystem::path& path, HANDLE core, const AclChecker& check);

// The whole gate, as "tarn-start" runs it: locate (wrapped as "locate
// nb-core: {reason}"), the file test, and the ACL checks unless
// "ZEL_HELPER_DEV" is exactly "1".
Result<VettedCore> vet_core();

}  // namespace zel
