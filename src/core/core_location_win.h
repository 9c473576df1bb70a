// Finding the core program and vetting it before it runs as SYSTEM.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "common/error.h"

namespace zel {

// "ZEL_NB_CORE" when set, valid Unicode and not empty; otherwise the helper's
// folder joined with the brand's coreName. Errors: "current_exe failed:
// {err}", "cannot determine service dir".
Result<std::filesystem::path> locate_core();

// Succeeds when `path` (links followed) is an existing regular file; else
// "nb-core not found or not a file: {path}".
Status check_core_file(const std::filesystem::path& path);

// The file's DACL, then its folder's (a bare file name: the current folder).
// Fails with the file or folder refusal text carrying the detail.
using PathChecker = std::function<std::optional<std::string>(const std::filesystem::path&)>;
Status check_core_acls(const std::filesystem::path& path);
Status check_core_acls(const std::filesystem::path& path, const PathChecker& check_path);

// The whole gate, as "tarn-start" runs it: locate (wrapped as "locate
// nb-core: {reason}"), the file test, and the ACL checks unless
// "ZEL_HELPER_DEV" is exactly "1".
Result<std::filesystem::path> vet_core();

}  // namespace zel
