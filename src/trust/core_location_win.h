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
// an existing regular file; else "nb-core not found or not a file: {path}".
Result<win::UniqueFile> check_core_file(const std::filesystem::path& path);

// The judgement of one open file or folder: why it is not trusted, or nothing.
using AclChecker = std::function<std::optional<std::string>(HANDLE object)>;

// The verdicts on the file `core` holds and on its folder, the parent of
// the file's final path (for a link: the target's folder). When that folder
// cannot be found or opened, `folder` is the located path's parent and the
// problem says why.
struct CoreTrust {
  std::optional<std::string> file_problem;
  std::filesystem::path folder;
  std::optional<std::string> folder_problem;
};
CoreTrust core_trust(const std::filesystem::path& path, HANDLE core, const AclChecker& check);

}  // namespace zel
