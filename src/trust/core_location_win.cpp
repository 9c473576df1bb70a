/*
 * Finds the core's file, opens it so that it stays put, and judges who may change it.
 * core_location_of only builds a path; check_core_file turns a path into a held handle; final_path
 * gives the name of what a handle really refers to; core_trust needs both the handle and that
 * name. The handle has to stay open through judgement and launch, since the read-only sharing
 * lasts no longer than it does.
 */
#include "trust/core_location_win.h"

#include <vector>

#include "common/win/file_id_win.h"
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

// The tag tells links from other reparse points. The fallback call cannot supply it and reports 0,
// which check_core_file does not count as a link.
std::optional<Attributes> attributes_of(HANDLE file) {
  if (auto read = win::handle_attributes(file)) return Attributes{read->attributes, read->reparse_tag};
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(file, &info)) return std::nullopt;
  return Attributes{info.dwFileAttributes, 0};
}

}  // namespace

CoreLocation core_location_of(const std::optional<std::wstring>& variable, const std::filesystem::path& helper_folder,
                              std::string_view core_name) {
  if (variable && !variable->empty()) return {std::filesystem::path(*variable), true};
  return {helper_folder / win::to_wide(core_name), false};
}

Result<win::UniqueFile> check_core_file(const std::filesystem::path& path, FileOpener open) {
  // Follows links to the final target; one that cannot be followed is read
  // as itself, and refused below when it is a link.
  win::UniqueFile file(
      open(path.c_str(), kCoreAccess, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  // Taken at once, before another call can overwrite the thread's last error.
  const DWORD code = file ? ERROR_SUCCESS : GetLastError();
  // Someone holds it open for writing or deleting: it is there, but changing.
  if (code == ERROR_SHARING_VIOLATION) {
    return win::os_error(code, "CreateFileW").context("nb-core is being changed by another program: " + display(path));
  }
  if (code == ERROR_CANT_ACCESS_FILE) {
    file.reset(open(path.c_str(), kCoreAccess, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  }
  // Name-surrogate tags belong to reparse points that stand for another name, such as symbolic
  // links and junctions. Other reparse points still hold the file's own data and count as regular
  // files.
  constexpr DWORD kNameSurrogate = 0x20000000;
  // A failed open and unreadable attributes both leave this empty, and so end in the same refusal
  // below.
  const auto attributes = file ? attributes_of(file.get()) : std::nullopt;
  const bool regular = attributes && (attributes->attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 &&
                       !((attributes->attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
                         (attributes->reparse_tag & kNameSurrogate) != 0);
  if (!regular) return Error("nb-core not found or not a file: " + display(path));
  return file;
}

Result<std::filesystem::path> final_path(HANDLE object) {
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    const DWORD length = GetFinalPathNameByHandleW(object, buffer.data(), static_cast<DWORD>(buffer.size()),
                                                   FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (length == 0) return win::last_error("GetFinalPathNameByHandleW").prefixed("GetFinalPathNameByHandleW: ");
    // Success gives the length without the terminator, hence strictly less than the buffer. The
    // loop asks again after growing, because a renamed parent can lengthen the path between two
    // calls.
    if (length < buffer.size()) {
      std::wstring path(buffer.data(), length);
      // The longer prefix goes first, because the shorter one matches it too: "\\?\UNC\host\share"
      // loses 8 characters and regains two backslashes, giving "\\host\share".
      if (path.starts_with(L"\\\\?\\UNC\\")) return std::filesystem::path(L"\\\\" + path.substr(8));
      if (path.starts_with(L"\\\\?\\")) return std::filesystem::path(path.substr(4));
      return std::filesystem::path(path);
    }
    buffer.resize(length);  // the size needed, terminator included
  }
}

bool is_plain_win32_path(const std::filesystem::path& path) {
  const std::wstring& text = path.native();
  std::size_t start = 0;
  // `i` runs one past the end so that the last component is checked as well: "C:\core." is refused
  // at i = 8, where text[7] is the dot. `i > start` passes over empty components, as between
  // doubled separators.
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && text[i] != L'\\' && text[i] != L'/') continue;
    if (i > start && (text[i - 1] == L'.' || text[i - 1] == L' ')) return false;
    start = i + 1;
  }
  const DWORD size = GetFullPathNameW(text.c_str(), 0, nullptr, nullptr);
  if (size == 0) return false;
  std::wstring full(size, L'\0');
  const DWORD length = GetFullPathNameW(text.c_str(), size, full.data(), nullptr);
  // The first call counted the terminator and this one does not, so a result that fits is below
  // `size`; anything else means the answer changed between the calls.
  if (length == 0 || length >= size) return false;
  full.resize(length);
  // Forward slashes are rewritten by the call, so "C:/core" comes back as "C:\core" and is refused
  // here.
  return full == text;
}

// Each verdict is reached even when an earlier one refuses, so a caller can report them all. The
// file is judged through the handle already held, the folder through a new one opened by name.
CoreTrust core_trust(HANDLE core, const std::filesystem::path& final, const AclChecker& check) {
  CoreTrust verdicts;
  verdicts.file_problem = check(core);
  verdicts.folder = final.parent_path();
  win::UniqueFile handle(CreateFileW(verdicts.folder.c_str(), READ_CONTROL,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                     FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!handle) {
    const DWORD code = GetLastError();
    verdicts.folder_problem = trust::unreadable_descriptor(code, "CreateFileW");
  } else {
    verdicts.folder_problem = check(handle.get());
  }
  verdicts.chain_refusal = trust::check_folder_chain(verdicts.folder);
  return verdicts;
}

}  // namespace zel
