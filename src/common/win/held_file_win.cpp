/*
 * Renames or deletes the object behind an open handle instead of looking it up by name. Deleting
 * and replacing first try the newer request with POSIX semantics and turn to the older one only
 * when the error says the newer is not supported. Any other error is returned at once, so a real
 * refusal is not hidden by a second attempt.
 */
#include "common/win/held_file_win.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "common/win/os_error_win.h"

namespace zel::win {

namespace {

// Newer than the mingw headers may know.
constexpr DWORD kRenameReplaceIfExists = 0x1;  // FILE_RENAME_FLAG_REPLACE_IF_EXISTS
constexpr DWORD kRenamePosixSemantics = 0x2;   // FILE_RENAME_FLAG_POSIX_SEMANTICS
constexpr DWORD kDispositionDelete = 0x1;      // FILE_DISPOSITION_FLAG_DELETE
constexpr DWORD kDispositionPosix = 0x2;       // FILE_DISPOSITION_FLAG_POSIX_SEMANTICS
constexpr auto kFileDispositionInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);
constexpr auto kFileRenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);

// The systems and file systems without the POSIX forms answer these.
bool is_unsupported(DWORD code) {
  return code == ERROR_INVALID_PARAMETER || code == ERROR_NOT_SUPPORTED || code == ERROR_INVALID_FUNCTION ||
         code == ERROR_CALL_NOT_IMPLEMENTED;
}

}  // namespace

Status rename_held(HANDLE handle, const std::filesystem::path& target, Replace replace) {
  const std::wstring& name = target.native();
  // The structure ends in a variable-length name, so the buffer is sized by hand. A name of 4
  // characters takes 10 bytes after the header, terminator included, while FileNameLength below is
  // 8 because it leaves the terminator out; the zeroed buffer already supplies it.
  const std::size_t size = offsetof(FILE_RENAME_INFO, FileName) + (name.size() + 1) * sizeof(wchar_t);
  std::vector<unsigned char> buffer(size);
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  info->RootDirectory = nullptr;
  info->FileNameLength = static_cast<DWORD>(name.size() * sizeof(wchar_t));
  std::copy(name.begin(), name.end(), info->FileName);
  if (replace == Replace::existing) {
    // The Ex form's flags take the place of ReplaceIfExists.
    const DWORD flags = kRenameReplaceIfExists | kRenamePosixSemantics;
    // The flags are a 4-byte value at the very start of the structure, the place where the older
    // form keeps its one-byte ReplaceIfExists.
    std::memcpy(buffer.data(), &flags, sizeof flags);
    if (SetFileInformationByHandle(handle, kFileRenameInfoEx, info, static_cast<DWORD>(size))) return {};
    if (const DWORD code = GetLastError(); !is_unsupported(code)) return os_error(code, "SetFileInformationByHandle");
    // Clears all four bytes before the older form reads the same buffer, so that no flag bits
    // remain around the boolean.
    const DWORD none = 0;
    std::memcpy(buffer.data(), &none, sizeof none);
  }
  // Replace::never comes straight here with false, so an existing target makes the call fail.
  info->ReplaceIfExists = replace == Replace::existing;
  if (!SetFileInformationByHandle(handle, FileRenameInfo, info, static_cast<DWORD>(size)))
    return last_error("SetFileInformationByHandle");
  return {};
}

Status delete_held(HANDLE handle) {
  FILE_DISPOSITION_INFO_EX posix{kDispositionDelete | kDispositionPosix};
  if (SetFileInformationByHandle(handle, kFileDispositionInfoEx, &posix, sizeof posix)) return {};
  if (const DWORD code = GetLastError(); !is_unsupported(code)) return os_error(code, "SetFileInformationByHandle");
  // The older request has a structure of its own, so unlike in the rename nothing has to be
  // cleared first.
  FILE_DISPOSITION_INFO dispose{TRUE};
  if (!SetFileInformationByHandle(handle, FileDispositionInfo, &dispose, sizeof dispose))
    return last_error("SetFileInformationByHandle");
  return {};
}

}  // namespace zel::win
