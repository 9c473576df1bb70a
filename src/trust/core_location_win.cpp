#include "trust/core_location_win.h"

#include <vector>

#include "common/win/os_error_win.h"
#include "common/win/text_win.h"

namespace zel {

namespace {

std::string display(const std::filesystem::path& path) { return win::to_utf8(path.native()); }

// Read sharing only: while the launch holds the handle, nobody writes,
// renames or deletes the file. A handle without data access would take no
// part in sharing, so it reads data too; the loader's own open (read and
// execute, read sharing) goes through.
constexpr DWORD kCoreAccess = FILE_READ_DATA | READ_CONTROL | FILE_READ_ATTRIBUTES | SYNCHRONIZE;

struct Attributes {
  DWORD attributes;
  DWORD reparse_tag;
};

std::optional<Attributes> attributes_of(HANDLE file) {
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (GetFileInformationByHandleEx(file, FileAttributeTagInfo, &tag, sizeof tag)) {
    return Attributes{tag.FileAttributes, tag.ReparseTag};
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(file, &info)) return std::nullopt;
  return Attributes{info.dwFileAttributes, 0};
}

// The final path of what `object` refers to, in its plain form: "C:\x"
// rather than "\\?\C:\x", "\\host\share" rather than "\\?\UNC\host\share".
Result<std::filesystem::path> final_path(HANDLE object) {
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    const DWORD length = GetFinalPathNameByHandleW(object, buffer.data(), static_cast<DWORD>(buffer.size()),
                                                   FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (length == 0) return win::last_error("GetFinalPathNameByHandleW").prefixed("GetFinalPathNameByHandleW: ");
    if (length < buffer.size()) {
      std::wstring path(buffer.data(), length);
      if (path.starts_with(L"\\\\?\\UNC\\")) return std::filesystem::path(L"\\\\" + path.substr(8));
      if (path.starts_with(L"\\\\?\\")) return std::filesystem::path(path.substr(4));
      return std::filesystem::path(path);
    }
    buffer.resize(length);  // the size needed, terminator included
  }
}

}  // namespace

CoreLocation core_location_of(const std::optional<std::wstring>& variable, const std::filesystem::path& helper_folder,
                              std::string_view core_name) {
  if (variable && !variable->empty()) return {std::filesystem::path(*variable), true};
  return {helper_folder / win::to_wide(core_name), false};
}

Result<win::UniqueFile> check_core_file(const std::filesystem::path& path) {
  // Follows links to the final target; one that cannot be followed is read
  // as itself, and refused below when it is a link.
  win::UniqueFile file(CreateFileW(path.c_str(), kCoreAccess, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!file && GetLastError() == ERROR_CANT_ACCESS_FILE) {
    file.reset(CreateFileW(path.c_str(), kCoreAccess, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  }
  constexpr DWORD kNameSurrogate = 0x20000000;
  const auto attributes = file ? attributes_of(file.get()) : std::nullopt;
  const bool regular = attributes && (attributes->attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 &&
                       !((attributes->attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
                         (attributes->reparse_tag & kNameSurrogate) != 0);
  if (!regular) return Error("nb-core not found or not a file: " + display(path));
  return file;
}

CoreTrust core_trust(const std::filesystem::path& path, HANDLE core, const AclChecker& check) {
  CoreTrust trust;
  trust.file_problem = check(core);
  // The folder the file is really in, whatever name led to it.
  auto final = final_path(core);
  if (!final) {
    trust.folder = path.parent_path();
    trust.folder_problem = final.error().message();
    return trust;
  }
  trust.folder = final->parent_path();
  win::UniqueFile handle(CreateFileW(trust.folder.c_str(), READ_CONTROL,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                     FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!handle) {
    trust.folder_problem = "CreateFile 失败 rc=" + std::to_string(GetLastError());
    return trust;
  }
  trust.folder_problem = check(handle.get());
  return trust;
}

}  // namespace zel
