// Renaming and deleting a file or folder through a handle held on it
// (opened with DELETE access), so that the object changed is the one that
// was opened and judged, whatever happens to its name meanwhile.
#pragma once

#include <windows.h>

#include <filesystem>

#include "common/error.h"

namespace zel::win {

enum class Replace { never, existing };

// Renames what `handle` holds to `target`. With Replace::existing a file at
// `target` is replaced, with POSIX semantics where the system has them (the
// name is taken over even from a file others hold open sharing deletion);
// without them, a target held open makes it fail. Replace::never fails when
// `target` exists.
Status rename_held(HANDLE handle, const std::filesystem::path& target, Replace replace);

// Deletes what `handle` holds; its name goes at once where the system allows
// (POSIX semantics), otherwise when the last handle closes.
Status delete_held(HANDLE handle);

}  // namespace zel::win
