#include "core/core_location_win.h"

#include <windows.h>

#include "brand/brand_config_win.h"
#include "common/win/environment_win.h"
#include "common/win/handle_win.h"
#include "common/win/module_path_win.h"
#include "common/win/text_win.h"
#include "core/core_trust_win.h"

namespace zel {

namespace {

std::string display(const std::filesystem::path& path) { return win::to_utf8(path.native()); }

struct Attributes {
  DWORD attributes;
  DWORD reparse_tag;
};

std::optional<Attributes> attributes_of(const std::filesystem::path& path, DWORD extra_flags) {
  win::UniqueFile file(CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_BACKUP_SEMANTICS | extra_flags, nullptr));
  if (!file) return std::nullopt;
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (GetFileInformationByHandleEx(file.get(), FileAttributeTagInfo, &tag, sizeof tag)) {
    return Attributes{tag.FileAttributes, tag.ReparseTag};
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(file.get(), &info)) return std::nullopt;
  return Attributes{info.dwFileAttributes, 0};
}

}  // namespace

Result<std::filesystem::path> locate_core() {
  if (auto core = win::unicode_env(L"ZEL_NB_CORE"); core && !core->empty()) return std::filesystem::path(*core);
  auto exe = win::executable_path();
  if (!exe) return Error("current_exe failed: " + exe.error().message());
  if (!exe->has_parent_path() || exe->parent_path() == *exe) return Error("cannot determine service dir");
  return exe->parent_path() / win::to_wide(brand_config().coreName);
}

Status check_core_file(const std::filesystem::path& path) {
  auto attributes = attributes_of(path, 0);  // follows links to the final target
  if (!attributes && GetLastError() == ERROR_CANT_ACCESS_FILE) {
    attributes = attributes_of(path, FILE_FLAG_OPEN_REPARSE_POINT);  // the link itself
  }
  constexpr DWORD kNameSurrogate = 0x20000000;
  const bool regular = attributes && (attributes->attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 &&
                       !((attributes->attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
                         (attributes->reparse_tag & kNameSurrogate) != 0);
  if (!regular) return Error("nb-core not found or not a file: " + display(path));
  return {};
}

Status check_core_acls(const std::filesystem::path& path) { return check_core_acls(path, &check_path_acl); }

Status check_core_acls(const std::filesystem::path& path, const PathChecker& check_path) {
  if (auto detail = check_path(path)) {
    return Error("核心二进制可被非管理员篡改，拒绝以 SYSTEM 启动: " + display(path) + " （" + *detail + "）");
  }
  // A bare file name runs from the current folder, so that folder is judged.
  const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(L".");
  if (auto detail = check_path(folder)) {
    return Error("核心所在目录可被非管理员写入（可篡改），拒绝: " + display(folder) + " （" + *detail + "）");
  }
  return {};
}

Result<std::filesystem::path> vet_core() {
  auto core = locate_core();
  if (!core) return Error("locate nb-core: " + core.error().message());
  if (auto file = check_core_file(*core); !file) return std::move(file).error();
  // The development switch skips only the ACL checks, and only for "1".
  if (win::unicode_env(L"ZEL_HELPER_DEV") != L"1") {
    if (auto acls = check_core_acls(*core); !acls) return std::move(acls).error();
  }
  return core;
}

}  // namespace zel
