#include "rolling_log/rolling_file_win.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <string>
#include <vector>

#include "common/win/file_id_win.h"
#include "common/win/file_size_win.h"
#include "common/win/file_write_win.h"
#include "common/win/held_file_win.h"
#include "common/win/os_error_win.h"
#include "common/win/text_win.h"

namespace zel {

namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// Read and append: every write lands at the end, whatever the position.
// DELETE too: the files are renamed through these handles, and while they
// are held nobody can open a log file without sharing writing and deleting.
constexpr DWORD kAppendAccess = GENERIC_READ | (FILE_GENERIC_WRITE & ~FILE_WRITE_DATA) | DELETE;

// Whether the name `file` was opened by is not the log's own: a hard link
// to a file that also lives elsewhere, or a reparse point.
Result<bool> is_planted(HANDLE file) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(file, &info)) return win::last_error("GetFileInformationByHandle");
  return info.nNumberOfLinks > 1 || (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// Removes the name `path` of the file `planted` holds, that name only: the
// file stays whole under its other names. Checked to be the same file, so a
// name swapped meanwhile is left alone.
Status remove_planted_name(const std::filesystem::path& path, HANDLE planted) {
  win::UniqueFile name(CreateFileW(path.c_str(), DELETE | FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!name) return win::last_error("CreateFileW");
  auto id = win::file_id(name.get());
  if (!id) return std::move(id).error();
  auto held = win::file_id(planted);
  if (!held) return std::move(held).error();
  if (!(*held == *id)) return Error("the name changed while it was removed");
  return win::delete_held(name.get());
}

Result<win::UniqueFile> open_file(const std::filesystem::path& path, DWORD access, DWORD disposition) {
  // A link planted at the log's name is opened itself, never its target. A
  // name that is not the log's own is removed and the file made afresh, so
  // nothing is written to, read from or cut in a file reached another way.
  for (int attempt = 0;; ++attempt) {
    win::UniqueFile file(CreateFileW(path.c_str(), access, kShareAll, nullptr, disposition,
                                     FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!file) return win::last_error("CreateFileW");
    auto planted = is_planted(file.get());
    if (!planted) return std::move(planted).error();
    if (!*planted) return file;
    const std::string name = win::to_utf8(path.native());
    if (attempt > 0) return Error("log file " + name + " is linked elsewhere after its removal");
    if (auto removed = remove_planted_name(path, file.get()); !removed) {
      return std::move(removed).error().prefixed("cannot remove the planted log file " + name + ": ");
    }
  }
}

// Writes `bytes` to a new file beside `path`, then puts it in place of
// `path`. A failure removes the new file and leaves `path` untouched.
Status replace_with(const std::filesystem::path& path, std::string_view bytes) {
  static std::atomic<std::uint32_t> counter{0};
  std::filesystem::path temporary = path;
  temporary += L"." + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(++counter) + L".trim";
  // CREATE_NEW: never an existing file, nor whatever a link there points to.
  auto created = open_file(temporary, GENERIC_WRITE, CREATE_NEW);
  if (!created) return std::move(created).error();
  Status written = win::write_all(created->get(), bytes);
  created->reset();
  if (written && !MoveFileExW(temporary.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING))
    written = win::last_error("MoveFileExW");
  if (!written) DeleteFileW(temporary.c_str());
  return written;
}

bool is_delete_pending(HANDLE file) {
  FILE_STANDARD_INFO info{};
  return GetFileInformationByHandleEx(file, FileStandardInfo, &info, sizeof info) && info.DeletePending;
}

bool is_not_found(DWORD code) { return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND; }

// The file name without its last extension; a name without '.', or whose
// only '.' is its first character, is taken whole. Unpaired surrogates
// become U+FFFD.
std::wstring file_stem(const std::filesystem::path& path) {
  std::wstring name = path.filename().native();
  const std::size_t dot = name.rfind(L'.');
  if (dot != std::wstring::npos && dot != 0 && name != L"..") name.resize(dot);
  for (std::size_t i = 0; i < name.size(); ++i) {
    const bool high = name[i] >= 0xD800 && name[i] <= 0xDBFF;
    const bool low = name[i] >= 0xDC00 && name[i] <= 0xDFFF;
    const bool paired_high = high && i + 1 < name.size() && name[i + 1] >= 0xDC00 && name[i + 1] <= 0xDFFF;
    if (paired_high) {
      ++i;
    } else if (high || low) {
      name[i] = 0xFFFD;
    }
  }
  return name;
}

}  // namespace

Status create_folders(const std::filesystem::path& folder) {
  if (folder.empty()) return {};
  if (CreateDirectoryW(folder.c_str(), nullptr)) return {};
  const DWORD code = GetLastError();
  if (code == ERROR_ALREADY_EXISTS) {
    const DWORD attributes = GetFileAttributesW(folder.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return {};
    return win::os_error(code, "CreateDirectoryW");
  }
  if (code != ERROR_PATH_NOT_FOUND || !folder.has_parent_path() || folder.parent_path() == folder) {
    return win::os_error(code, "CreateDirectoryW");
  }
  if (auto parent = create_folders(folder.parent_path()); !parent) return parent;
  if (CreateDirectoryW(folder.c_str(), nullptr)) return {};
  const DWORD retry = GetLastError();
  if (retry == ERROR_ALREADY_EXISTS) return {};
  return win::os_error(retry, "CreateDirectoryW");
}

RollingFile::RollingFile(std::filesystem::path path, std::uint64_t file_limit, FolderMaker make_folder)
    : path_(std::move(path)), make_folder_(std::move(make_folder)), file_limit_(file_limit) {}

std::filesystem::path RollingFile::history_path(int n) const {
  std::filesystem::path history = path_;
  history.replace_filename(file_stem(path_) + L"." + std::to_wstring(n) + L".log");
  return history;
}

void RollingFile::close() {
  file_.reset();
  for (win::UniqueFile& history : histories_) history.reset();
}

Status RollingFile::append(std::string_view bytes) {
  last_append_written_ = 0;
  last_append_rotations_.clear();
  if (auto opened = ensure_open(); !opened) return opened;
  const std::size_t total = bytes.size();
  while (!bytes.empty()) {
    if (current_bytes_ >= file_limit_) {
      last_append_rotations_.push_back(total - bytes.size());
      if (auto rotated = rotate(); !rotated) return rotated;
    }
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(file_limit_ - current_bytes_, bytes.size()));
    const std::uint64_t before = last_append_written_;
    if (auto written = win::write_all(file_.get(), bytes.substr(0, n), &last_append_written_); !written) {
      // The file stays held (closing it would let anyone take it); what did
      // reach it counts.
      current_bytes_ += last_append_written_ - before;
      return written;
    }
    current_bytes_ += n;
    bytes.remove_prefix(n);
  }
  return {};
}

Status RollingFile::ensure_open() {
  // A file deleted meanwhile (by an administrator) is let go of, so that
  // entries do not vanish with it.
  for (win::UniqueFile& history : histories_) {
    if (history && is_delete_pending(history.get())) history.reset();
  }
  if (file_ && is_delete_pending(file_.get())) file_.reset();
  if (file_) return {};
  if (path_.has_parent_path()) {
    if (auto created = make_folder_(path_.parent_path()); !created) return created;
  }
  for (int n = 1; n <= 2; ++n) {
    if (histories_[n - 1]) continue;
    const std::filesystem::path history = history_path(n);
    WIN32_FILE_ATTRIBUTE_DATA data{};
    // Any failure to read the metadata means: leave this history alone.
    if (!GetFileAttributesExW(history.c_str(), GetFileExInfoStandard, &data)) continue;
    auto trimmed = trim_to_tail(history, file_limit_);
    if (!trimmed) return std::move(trimmed).error();
    trimmed_bytes_ += trimmed->removed;
    histories_[n - 1] = std::move(trimmed->file);
  }
  auto trimmed = trim_to_tail(path_, file_limit_);
  if (!trimmed) return std::move(trimmed).error();
  trimmed_bytes_ += trimmed->removed;
  auto size = win::file_size(trimmed->file.get());
  if (!size) return std::move(size).error();
  current_bytes_ = *size;
  file_ = std::move(trimmed->file);
  return {};
}

Result<RollingFile::Trimmed> RollingFile::trim_to_tail(const std::filesystem::path& path, std::uint64_t limit) {
  auto opened = open_file(path, kAppendAccess, OPEN_ALWAYS);
  if (!opened) return std::move(opened).error();
  win::UniqueFile file = std::move(opened).value();
  auto old_size = win::file_size(file.get());
  if (!old_size) return std::move(old_size).error();

  if (*old_size > limit) {
    LARGE_INTEGER offset{};
    offset.QuadPart = static_cast<LONGLONG>(*old_size - limit);
    if (!SetFilePointerEx(file.get(), offset, nullptr, FILE_BEGIN)) return win::last_error("SetFilePointerEx");

    std::vector<char> tail;
    tail.reserve(static_cast<std::size_t>(limit));
    std::vector<char> chunk(64 * 1024);
    while (tail.size() < limit) {
      const DWORD want = static_cast<DWORD>(std::min<std::uint64_t>(chunk.size(), limit - tail.size()));
      DWORD got = 0;
      if (!ReadFile(file.get(), chunk.data(), want, &got, nullptr)) return win::last_error("ReadFile");
      if (got == 0) break;
      tail.insert(tail.end(), chunk.begin(), chunk.begin() + got);
    }
    auto newline = std::find(tail.begin(), tail.end(), '\n');
    const std::string_view keep =
        newline == tail.end() ? std::string_view(tail.data(), tail.size())
                              : std::string_view(&*newline + 1, static_cast<std::size_t>(tail.end() - newline - 1));

    // The replace needs the file closed; until it succeeds the old file,
    // tail included, stays as it was.
    file.reset();
    if (auto replaced = replace_with(path, keep); !replaced) {
      return std::move(replaced).error().prefixed("legacy log trim failed for " + win::to_utf8(path.native()) + ": ");
    }
    auto reopened = open_file(path, kAppendAccess, OPEN_ALWAYS);
    if (!reopened) return std::move(reopened).error();
    file = std::move(reopened).value();
  }

  auto new_size = win::file_size(file.get());
  if (!new_size) return std::move(new_size).error();
  const std::uint64_t removed = *old_size > *new_size ? *old_size - *new_size : 0;
  return Trimmed{std::move(file), removed};
}

// Through the held handles: nobody else can hold a log file in a way that
// stops a rename, and a name is never looked up again in between.
Status RollingFile::rotate() {
  const std::filesystem::path older = history_path(2);
  const std::filesystem::path newer = history_path(1);
  if (histories_[1]) {
    if (auto deleted = win::delete_held(histories_[1].get()); !deleted) return deleted;
    histories_[1].reset();
  } else if (!DeleteFileW(older.c_str())) {
    const DWORD code = GetLastError();
    if (!is_not_found(code)) return win::os_error(code, "DeleteFileW");
  }
  if (histories_[0]) {
    if (auto renamed = win::rename_held(histories_[0].get(), older, win::Replace::existing); !renamed) return renamed;
    histories_[1] = std::move(histories_[0]);
  } else if (!MoveFileExW(newer.c_str(), older.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    const DWORD code = GetLastError();
    if (!is_not_found(code)) return win::os_error(code, "MoveFileExW");
  }
  if (auto renamed = win::rename_held(file_.get(), newer, win::Replace::existing); !renamed) return renamed;
  histories_[0] = std::move(file_);
  ++rotations_;
  return ensure_open();
}

}  // namespace zel
