// Which file is the core, and whether only administrators can change it and
// its folder: the rules "tarn-start" applies before it runs the core as
// SYSTEM, and by which the client's doctor and report judge an
// installation. Reading the environment and the helper's own path is the
// caller's: the helper reads its process, the client the service's
// registration and the system environment.
#pragma once

#include <windows.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/win/handle_win.h"
#include "trust/folder_chain_win.h"

namespace zel {

// The core as located: "ZEL_NB_CORE" when it is set and not empty,
// otherwise the helper's folder joined with the brand's coreName.
struct CoreLocation {
  std::filesystem::path path;
  bool from_environment = false;
};
CoreLocation core_location_of(const std::optional<std::wstring>& variable, const std::filesystem::path& helper_folder,
                              std::string_view core_name);

// Opens what `path` names, links followed, with read sharing only (nobody
// writes, renames or deletes it while it is held), and succeeds when it is
// an existing regular file; else "nb-core not found or not a file: {path}",
// or "nb-core is being changed by another program: {path}" when another
// program holds it open for writing or deleting (the sharing violation
// recorded beneath).
// `open` opens the file (CreateFileW's signature): the helper passes the one
// its tests can stall.
using FileOpener = HANDLE(WINAPI*)(LPCWSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE);
Result<win::UniqueFile> check_core_file(const std::filesystem::path& path, FileOpener open = &CreateFileW);

// The final path of what `object` refers to, in its plain form: "C:\x"
// rather than "\\?\C:\x", "\\host\share" rather than "\\?\UNC\host\share".
Result<std::filesystem::path> final_path(HANDLE object);

// Whether `path` (absolute, a drive or UNC path) is one that Win32 reads as
// it stands: no component ends in a dot or a space (which Win32 drops, so
// that "C:\core.\nb-core.exe" names "C:\core\nb-core.exe"), and
// GetFullPathNameW gives it back unchanged.
bool is_plain_win32_path(const std::filesystem::path& path);

// The judgement of one open file or folder: why it is not trusted (the
// error's message is the detail), or nothing.
using AclChecker = std::function<std::optional<Error>(HANDLE object)>;

// The verdicts on the file `core` holds, on its folder (the parent of
// `final`, the file's final path: for a link, the target's folder), and on
// every folder from the volume's root down to that folder
// (trust/folder_chain_win.h). A folder that cannot be opened gives
// "GetNamedSecurityInfo 失败 rc={rc}" with the failed open beneath.
struct CoreTrust {
  std::optional<Error> file_problem;
  std::filesystem::path folder;
  std::optional<Error> folder_problem;
  std::optional<trust::FolderRefusal> chain_refusal;
};
CoreTrust core_trust(HANDLE core, const std::filesystem::path& final, const AclChecker& check);

}  // namespace zel
