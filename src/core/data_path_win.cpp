#include "core/data_path_win.h"

#include <windows.h>

#include <algorithm>

#include "common/win/file_id_win.h"
#include "common/win/handle_win.h"
#include "common/win/os_error_win.h"
#include "common/win/text_win.h"

namespace zel {

namespace {

constexpr const wchar_t* kProfileList = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList\\";

std::vector<std::wstring> components(const std::wstring& path) {
  std::vector<std::wstring> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i < path.size() && path[i] != L'\\' && path[i] != L'/') continue;
    std::wstring part = path.substr(start, i - start);
    if (!part.empty() && part != L".") parts.push_back(std::move(part));
    start = i + 1;
  }
  return parts;
}

bool same_name(const std::wstring& a, const std::wstring& b) {
  // The file system's own comparison: ordinal, case folded.
  return CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(), static_cast<int>(b.size()), TRUE) ==
         CSTR_EQUAL;
}

enum class Folder { plain, link, absent, unreadable };

// Opened as itself: a link is seen as the link, not followed.
Folder look_at(const std::filesystem::path& path) {
  win::UniqueFile handle(CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                     FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!handle) {
    const DWORD error = GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? Folder::absent : Folder::unreadable;
  }
  const auto read = win::handle_attributes(handle.get());
  if (!read) return Folder::unreadable;
  DWORD attributes = read->attributes;
  // Wine opens a folder link's target even when asked for the link, and
  // shows the link only by name; on Windows both say the same.
  if (const DWORD by_name = GetFileAttributesW(path.c_str()); by_name != INVALID_FILE_ATTRIBUTES) {
    attributes |= by_name & FILE_ATTRIBUTE_REPARSE_POINT;
  }
  return attributes & FILE_ATTRIBUTE_REPARSE_POINT ? Folder::link : Folder::plain;
}

}  // namespace

Result<std::filesystem::path> profile_folder(const std::string& sid) {
  if (sid.empty()) return Error("no account");
  const std::wstring key = kProfileList + win::to_wide(sid);
  // REG_SZ only: a REG_EXPAND_SZ value (the usual form) is then expanded.
  // The size of an expanded value is known only by trying: ERROR_MORE_DATA
  // is the expected answer while the buffer is too small.
  std::wstring folder(MAX_PATH, L'\0');
  LSTATUS rc = ERROR_MORE_DATA;
  for (int attempt = 0; rc == ERROR_MORE_DATA && attempt < 4; ++attempt) {
    DWORD size = static_cast<DWORD>(folder.size() * sizeof(wchar_t));
    rc = RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), L"ProfileImagePath", RRF_RT_REG_SZ, nullptr, folder.data(),
                      &size);
    if (rc == ERROR_MORE_DATA) folder.resize(std::max<std::size_t>(size / sizeof(wchar_t), folder.size() * 2));
  }
  if (rc != ERROR_SUCCESS) return win::os_error(static_cast<DWORD>(rc), "RegGetValueW");
  folder.resize(wcsnlen(folder.c_str(), folder.size()));
  if (folder.empty()) return Error("empty profile path");
  return std::filesystem::path(folder);
}

std::optional<std::vector<std::wstring>> components_below(const std::wstring& path, const std::wstring& profile) {
  std::vector<std::wstring> inside = components(path);
  const std::vector<std::wstring> base = components(profile);
  // ".." leaves whatever it follows: no path that holds one is inside.
  for (const std::wstring& part : inside) {
    if (part == L"..") return std::nullopt;
  }
  if (base.empty() || inside.size() < base.size()) return std::nullopt;
  for (std::size_t i = 0; i < base.size(); ++i) {
    if (!same_name(inside[i], base[i])) return std::nullopt;
  }
  inside.erase(inside.begin(), inside.begin() + static_cast<std::ptrdiff_t>(base.size()));
  return inside;
}

Status check_data_path(const std::string& value, const std::string& sid) {
  auto profile = profile_folder(sid);
  if (!profile) return Error("--data_path must be inside the asking user's profile: " + value);
  auto below = components_below(win::to_wide(value), profile->native());
  if (!below) return Error("--data_path must be inside the asking user's profile: " + value);
  // From the profile folder down, each folder that exists; the first that
  // does not ends the walk (the core makes the rest).
  std::filesystem::path current = *profile;
  for (std::size_t i = 0;; ++i) {
    const Folder folder = look_at(current);
    if (folder == Folder::absent) break;
    if (folder != Folder::plain) return Error("--data_path must not pass through a link or mount point: " + value);
    if (i == below->size()) break;
    current /= (*below)[i];
  }
  return {};
}

}  // namespace zel
