// Where a core run as SYSTEM may write for the client who asked: the
// "--data_path" it names must lie in the asking account's own profile
// folder, reached through no link or mount point. Judged after the pure
// validation of the list (launch_args.h), before anything is built.
//
// What stays open: the account may swap a folder of its own for a link
// after this check, or hard-link a file it may not write into its data
// folder; only a core that opens its data path as the user closes that.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"

namespace zel {

// The profile folder of the account `sid` ("S-1-5-21-..."), as the system
// lists it: ProfileImagePath under the key
// HKLM\SOFTWARE\Microsoft\Windows NT\CurrentVersion\ProfileList\{sid},
// environment variables expanded.
Result<std::filesystem::path> profile_folder(const std::string& sid);

// The components of `path` below `profile`, when `path` is `profile` or lies
// in it; compared component by component without regard to case, "\" and
// "/" both separating, empty and "." components skipped as the system skips
// them; a path with a ".." component is never inside. Pure.
std::optional<std::vector<std::wstring>> components_below(const std::wstring& path, const std::wstring& profile);

// Succeeds when `value`, a data path the pure validation accepted, lies in
// the profile of `sid` and none of its existing folders from the profile
// down is a reparse point. Otherwise the reason, which the caller wraps as
// "arg validation: {reason}":
//   "--data_path must be inside the asking user's profile: {value}"
//   "--data_path must not pass through a link or mount point: {value}"
// (the second also when a folder on the way cannot be read).
Status check_data_path(const std::string& value, const std::string& sid);

}  // namespace zel
