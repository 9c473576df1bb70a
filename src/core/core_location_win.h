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

namespace zel {

// The core as vetted: its path as located, and the file that path named
// when it was checked (links followed), opened with read sharing only, so
// the file itself is neither written, renamed nor deleted while it is held.
struct VettedCore {
  std::filesystem::path path;
  win::UniqueFile file;
  win::FileId id;
};

// "ZEL_NB_CORE" when set, valid Unicode and not empty; otherwise the helper's
// folder joined with the brand's coreName. Errors: "current_exe failed:
// {err}", "cannot determine service dir".
Result<std::filesystem::path> locate_core();

// Opens what `path` names, links followed, and succeeds when it is an
// existing regular file; else "nb-core not found or not a file: {path}".
Result<win::UniqueFile> check_core_file(const std::filesystem::path& path);

// The judgement of one open file or folder: why it is not trusted, or nothing.
using AclChecker = std::function<std::optional<std::string>(HANDLE object)>;

// The DACL of the file `core` holds, then that of its folder, the parent of
// the file's final path (for a link: the target's folder). Fails with the
// file or folder refusal text carrying the detail; `path` is the core path
// as located, for the file's text.
Status check_core_acls(const std::filesystem::path& path, HANDLE core);
Status check_core_acls(const std::filesystem::path& path, HANDLE core, const AclChecker& check);

// The whole gate, as "tarn-start" runs it: locate (wrapped as "locate
// nb-core: {reason}"), the file test, and the ACL checks unless
// "ZEL_HELPER_DEV" is exactly "1".
Result<VettedCore> vet_core();

}  // namespace zel
