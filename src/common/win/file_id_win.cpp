#include "common/win/file_id_win.h"

#include "common/win/os_error_win.h"

namespace zel::win {

Result<FileId> file_id(HANDLE handle) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(handle, &info)) return last_error();
  return FileId{info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow};
}

}  // namespace zel::win
