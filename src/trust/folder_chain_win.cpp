#include "trust/folder_chain_win.h"

#include <aclapi.h>

#include <string>

#include "common/hex_text.h"
#include "common/win/file_id_win.h"

namespace zel::trust {

namespace {

// What moves or replaces the folder itself, or rewrites who may.
constexpr DWORD kReplaceRights = DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_ALL | GENERIC_WRITE;
// A volume's root can be neither renamed nor deleted: DELETE on it moves
// nothing (a data volume formatted with Authenticated Users: Modify has it).
constexpr DWORD kReplaceRootRights = kReplaceRights & ~DELETE;
// What moves or replaces a folder's children.
constexpr DWORD kReplaceChildRights = FILE_DELETE_CHILD | GENERIC_ALL;

// The mask of the first ACE that applies to the object itself and gives an
// untrusted principal any of `rights`.
std::optional<DWORD> untrusted_grant(const PACL dacl, DWORD rights, const TrustedPrincipals& trusted) {
  return first_untrusted_grant(dacl, rights, trusted, AceScope::this_object);
}

std::optional<std::string> judge_folder(const FolderReading& folder, const FolderReading* parent,
                                        const trust::TrustedPrincipals& trusted) {
  if (folder.attributes & FILE_ATTRIBUTE_REPARSE_POINT) return "目录是重解析点（链接或挂载点）";
  if (folder.dacl == nullptr) return trust::NO_DACL_DETAIL;
  // The root is the first of the chain, the one without a parent.
  if (auto mask = untrusted_grant(folder.dacl, parent == nullptr ? kReplaceRootRights : kReplaceRights, trusted)) {
    return "存在非管理员主体的改名/删除/改权限 ACE (mask=0x" + hex_text(*mask, 8) + ")";
  }
  if (parent != nullptr) {
    // A parent without a DACL was refused before its children are reached.
    if (auto mask = untrusted_grant(parent->dacl, kReplaceChildRights, trusted)) {
      return "上级目录存在非管理员主体的删除子项权限 ACE (mask=0x" + hex_text(*mask, 8) + ")";
    }
  }
  if (folder.owner != nullptr && IsValidSid(folder.owner) && !trusted.is_trusted(folder.owner)) {
    return trust::UNTRUSTED_OWNER_DETAIL;
  }
  return std::nullopt;
}

FolderRefusal unreadable(const std::filesystem::path& folder, DWORD code, const char* call) {
  return {folder, trust::unreadable_descriptor(code, call)};
}

Result<FolderReading, FolderRefusal> read_folder(const std::filesystem::path& path) {
  // Opened as itself: a link is judged as the link it is.
  win::UniqueFile handle(CreateFileW(path.c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                     FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!handle) return unreadable(path, GetLastError(), "CreateFileW");
  FolderReading reading;
  reading.path = path;
  auto attributes = win::handle_attributes(handle.get());
  if (!attributes) return unreadable(path, attributes.error().os_code().value_or(0), "GetFileInformationByHandleEx");
  reading.attributes = attributes->attributes;
  // Wine opens a folder link's target even when asked for the link, and
  // shows the link only by name; on Windows both say the same.
  if (const DWORD by_name = GetFileAttributesW(path.c_str()); by_name != INVALID_FILE_ATTRIBUTES) {
    reading.attributes |= by_name & FILE_ATTRIBUTE_REPARSE_POINT;
  }
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD rc = GetSecurityInfo(handle.get(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | OWNER_SECURITY_INFORMATION,
                                   &reading.owner, nullptr, &reading.dacl, nullptr, &descriptor);
  reading.descriptor.reset(descriptor);
  if (rc != ERROR_SUCCESS) return unreadable(path, rc, "GetSecurityInfo");
  return reading;
}

}  // namespace

std::optional<FolderRefusal> judge_folder_chain(std::span<const FolderReading> chain,
                                                const trust::TrustedPrincipals& trusted) {
  for (std::size_t i = 0; i < chain.size(); ++i) {
    if (auto detail = judge_folder(chain[i], i > 0 ? &chain[i - 1] : nullptr, trusted)) {
      return FolderRefusal{chain[i].path, Error(std::move(*detail))};
    }
  }
  return std::nullopt;
}

Result<std::vector<FolderReading>, FolderRefusal> read_folder_chain(const std::filesystem::path& folder) {
  // The root: "C:\" for a drive, "\\host\share\" for a network path (a host
  // alone is no folder).
  std::filesystem::path current = folder.root_path();
  const std::filesystem::path relative = folder.relative_path();
  auto component = relative.begin();
  const auto end = relative.end();
  const std::wstring root_name = folder.root_name().native();
  if (root_name.size() > 2 && (root_name[0] == L'\\' || root_name[0] == L'/') && component != end) {
    current /= *component++;
    current /= L"";
  }
  std::vector<FolderReading> chain;
  for (;;) {
    auto reading = read_folder(current);
    if (!reading) return std::move(reading).error();
    chain.push_back(std::move(reading).value());
    if (component == end || component->empty()) break;
    current /= *component++;
  }
  return chain;
}

std::optional<FolderRefusal> check_folder_chain(const std::filesystem::path& folder) {
  auto trusted = trust::TrustedPrincipals::build();
  if (!trusted) return FolderRefusal{folder, std::move(trusted).error()};
  auto chain = read_folder_chain(folder);
  if (!chain) return std::move(chain).error();
  return judge_folder_chain(*chain, *trusted);
}

}  // namespace zel::trust
