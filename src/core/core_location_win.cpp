#include "core/core_location_win.h"

#include <vector>

#include "brand/brand_config_win.h"
#include "common/win/environment_win.h"
#include "common/win/module_path_win.h"
#include "common/win/os_error_win.h"
#include "common/win/text_win.h"
#include "core/core_trust_win.h"
#include "core/supervision_calls_win.h"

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

Result<std::filesystem::path> locate_core() {
  if (auto core = win::unicode_env(L"ZEL_NB_CORE"); core && !core->empty()) return std::filesystem::path(*core);
  auto exe = win::executable_path();
  if (!exe) return std::move(exe).error().prefixed("current_exe failed: ");
  if (!exe->has_parent_path() || exe->parent_path() == *exe) return Error("cannot determine service dir");
  return exe->parent_path() / win::to_wide(brand_config().coreName);
}

Result<win::UniqueFile> check_core_file(const std::filesystem::path& path) {
  // Follows links to the final target; one that cannot be followed is read
  // as itself, and refused below when it is a link.
  win::UniqueFile file(supervision_calls().open_core_file(path.c_str(), kCoreAccess, FILE_SHARE_READ, nullptr,
                                                          OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!file && GetLastError() == ERROR_CANT_ACCESS_FILE) {
    file.reset(supervision_calls().open_core_file(path.c_str(), kCoreAccess, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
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

Status check_core_acls(const std::filesystem::path& path, HANDLE core) {
  return check_core_acls(path, core, &check_handle_acl);
}

Status check_core_acls(const std::filesystem::path& path, HANDLE core, const AclChecker& check) {
  if (auto detail = check(core)) {
    return Error("核心二进制可被非管理员篡改，拒绝以 SYSTEM 启动: " + display(path) + " （" + *detail + "）");
  }
  auto refused_folder = [](const std::filesystem::path& folder, const std::string& detail) {
    return Error("核心所在目录可被非管理员写入（可篡改），拒绝: " + display(folder) + " （" + detail + "）");
  };
  // The folder the file is really in, whatever name led to it.
  auto final = final_path(core);
  if (!final) return refused_folder(path.parent_path(), final.error().message());
  const std::filesystem::path folder = final->parent_path();
  win::UniqueFile handle(CreateFileW(folder.c_str(), READ_CONTROL,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                     FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!handle) return refused_folder(folder, "CreateFile 失败 rc=" + std::to_string(GetLastError()));
  if (auto detail = check(handle.get())) return refused_folder(folder, *detail);
  return {};
}

Result<VettedCore> vet_core() {
  auto core = locate_core();
  if (!core) return std::move(core).error().prefixed("locate nb-core: ");
  auto file = check_core_file(*core);
  if (!file) return std::move(file).error();
  // The development switch skips only the ACL checks, and only for "1".
  if (win::unicode_env(L"ZEL_HELPER_DEV") != L"1") {
    if (auto acls = check_core_acls(*core, file->get()); !acls) return std::move(acls).error();
  }
  auto id = win::file_id(file->get());
  if (!id) return std::move(id).error().prefixed("nb-core not found or not a file: " + display(*core) + ": ");
  return VettedCore{std::move(core).value(), std::move(file).value(), *id};
}

}  // namespace zel
