// A fresh folder under the system's temporary folder, removed afterwards.
// Its name is new on this system, not only in this process: a folder left
// by an earlier process with the same id (one ended from outside) is never
// reused.
#pragma once

#include <windows.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace zel::testing {

class TempDir {
 public:
  TempDir() {
    wchar_t base[MAX_PATH + 1];
    GetTempPathW(MAX_PATH + 1, base);
    static std::atomic<unsigned> counter{0};
    const std::wstring stem =
        L"zel-test-" + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(GetTickCount64()) + L"-";
    // Created here, not found: CreateDirectoryW fails on a name taken.
    for (;;) {
      path_ = std::filesystem::path(base) / (stem + std::to_wstring(++counter));
      if (CreateDirectoryW(path_.c_str(), nullptr) || GetLastError() != ERROR_ALREADY_EXISTS) break;
    }
    std::error_code ignored;
    std::filesystem::create_directories(path_, ignored);  // a temporary folder not there yet
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  // Best effort, one pass: a file still held open (a log the helper keeps)
  // stays, and so does its folder; never a wait.
  ~TempDir() { remove_tree(path_); }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::wstring& name) const { return path_ / name; }

 private:
  static void remove_tree(const std::filesystem::path& folder) {
    std::error_code ec;
    std::vector<std::filesystem::path> entries;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      entries.push_back(it->path());
    }
    for (const auto& entry : entries) {
      const DWORD attributes = GetFileAttributesW(entry.c_str());
      if (attributes == INVALID_FILE_ATTRIBUTES) continue;
      // A link to a folder is removed as a link, never followed.
      if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
        remove_tree(entry);
      } else if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        RemoveDirectoryW(entry.c_str());
      } else {
        DeleteFileW(entry.c_str());
      }
    }
    RemoveDirectoryW(folder.c_str());
  }

  std::filesystem::path path_;
};

// The links made on the Unix side before the tests run (make_links.sh), as a
// Windows path; empty outside ctest.
inline std::filesystem::path links_folder() {
  const wchar_t* unix_dir = _wgetenv(L"ZEL_TEST_LINKS");
  if (unix_dir == nullptr) return {};
  std::wstring path = L"Z:";
  for (const wchar_t* p = unix_dir; *p; ++p) path += *p == L'/' ? L'\\' : *p;
  return path;
}

inline void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// With full sharing, as a reader must open a log the helper holds; empty
// when it cannot be opened.
inline std::string read_file(const std::filesystem::path& path) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return {};
  std::string bytes;
  char buffer[64 * 1024];
  DWORD n = 0;
  while (ReadFile(file, buffer, sizeof buffer, &n, nullptr) && n > 0) bytes.append(buffer, n);
  CloseHandle(file);
  return bytes;
}

}  // namespace zel::testing
