/*
 * Tells which file object a handle refers to and what kind of object it is. For a process, the
 * path of its image is looked up and opened, and that handle goes through the same identity
 * routine as any other, so the results can be compared.
 */
#include "common/win/file_id_win.h"

#include <cstring>
#include <vector>

#include "common/win/handle_win.h"
#include "common/win/os_error_win.h"

namespace zel::win {

Result<FileId> file_id(HANDLE handle) {
  FileId id;
  FILE_ID_INFO wide{};
  if (GetFileInformationByHandleEx(handle, FileIdInfo, &wide, sizeof wide)) {
    id.volume = wide.VolumeSerialNumber;
    std::memcpy(id.id.data(), wide.FileId.Identifier, id.id.size());
    return id;
  }
  // Volumes and systems without 128-bit ids (ERROR_INVALID_PARAMETER,
  // ERROR_NOT_SUPPORTED, ...): the 64-bit index, whatever the code was.
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(handle, &info)) return last_error("GetFileInformationByHandle");
  id.volume = info.dwVolumeSerialNumber;
  // High part 1 and low part 2 give 0x0000000100000002; the copy fills the first 8 bytes of the id
  // and the other 8 stay zero.
  const std::uint64_t index = (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
  std::memcpy(id.id.data(), &index, sizeof index);
  return id;
}

Result<FileId> process_image_id(HANDLE process) {
  std::vector<wchar_t> name(MAX_PATH);
  for (;;) {
    // Holds the capacity going in and the length without terminator coming out, so it must be set
    // again for each attempt.
    DWORD size = static_cast<DWORD>(name.size());
    if (QueryFullProcessImageNameW(process, 0, name.data(), &size)) {
      name.resize(size);
      break;
    }
    const DWORD code = GetLastError();
    // Doubling from 260 reaches 33280, which is more than the longest path Windows allows, so a
    // buffer still too small at that point ends the search with the error.
    if (code != ERROR_INSUFFICIENT_BUFFER || name.size() >= 32768)
      return os_error(code, "QueryFullProcessImageNameW").prefixed("QueryFullProcessImageNameW: ");
    name.resize(name.size() * 2);
  }
  // The resize above cut the name to its bare length, and CreateFileW needs a terminator.
  name.push_back(L'\0');
  UniqueFile image(CreateFileW(name.data(), FILE_READ_ATTRIBUTES,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!image) return last_error("CreateFileW").prefixed("open the process image: ");
  return file_id(image.get());
}

Result<HandleAttributes> handle_attributes(HANDLE handle) {
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tag, sizeof tag)) {
    return last_error("GetFileInformationByHandleEx");
  }
  return HandleAttributes{tag.FileAttributes, tag.ReparseTag};
}

}  // namespace zel::win
