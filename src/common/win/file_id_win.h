// Which file or folder object a handle refers to, whatever its name: a
// rename keeps it, and an object deleted and made again under the same name
// gets another (NTFS file indexes carry a sequence number).
#pragma once

#include <windows.h>

#include <array>
#include <cstdint>

#include "common/error.h"

namespace zel::win {

// The volume's serial number and the 128-bit file id; where the volume gives
// only a 64-bit index, that index in the low bytes.
struct FileId {
  std::uint64_t volume = 0;
  std::array<BYTE, 16> id{};
  bool operator==(const FileId&) const = default;
};

// The identity of what `handle` refers to: FILE_ID_INFO where the volume
// gives one (ReFS reuses 64-bit indexes), else GetFileInformationByHandle.
Result<FileId> file_id(HANDLE handle);

// What the handle is, not what a link there points to: its attributes
// and, for a reparse point, its tag (FILE_ATTRIBUTE_TAG_INFO). Fails with
// the GetFileInformationByHandleEx error.
struct HandleAttributes {
  DWORD attributes = 0;
  DWORD reparse_tag = 0;
};
Result<HandleAttributes> handle_attributes(HANDLE handle);

// The identity of the program file `process` was created from, found by the
// name the system gives its image (QueryFullProcessImageNameW). `process`
// needs PROCESS_QUERY_LIMITED_INFORMATION.
Result<FileId> process_image_id(HANDLE process);

}  // namespace zel::win
