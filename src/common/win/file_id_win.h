// Which file or folder object a handle refers to, whatever its name: a
// rename keeps it, and an object deleted and made again under the same name
// gets another (NTFS file indexes carry a sequence number).
#pragma once

#include <windows.h>

#include "common/error.h"

namespace zel::win {

struct FileId {
  DWORD volume = 0;
  DWORD high = 0;
  DWORD low = 0;
  bool operator==(const FileId&) const = default;
};

// The identity of what `handle` refers to (GetFileInformationByHandle).
Result<FileId> file_id(HANDLE handle);

// The identity of the program file `process` was created from, found by the
// name the system gives its image (QueryFullProcessImageNameW). `process`
// needs PROCESS_QUERY_LIMITED_INFORMATION.
Result<FileId> process_image_id(HANDLE process);

}  // namespace zel::win
