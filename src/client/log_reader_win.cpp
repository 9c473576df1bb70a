#include "client/log_reader_win.h"

#include <windows.h>

#include <algorithm>
#include <optional>
#include <string>

#include "client/doctor_checks.h"
#include "common/win/console_win.h"
#include "common/win/file_id_win.h"
#include "common/win/file_size_win.h"
#include "common/win/handle_win.h"
#include "common/win/os_error_win.h"
#include "common/win/text_win.h"
#include "trust/log_folder_trust_win.h"

namespace zel {

namespace {

constexpr DWORD kChunk = 64 * 1024;
constexpr DWORD kFollowPollMs = 200;

// Full sharing: the helper must stay free to append to, rename and delete
// the file while it is read.
win::UniqueFile open_shared(const std::filesystem::path& path) {
  return win::UniqueFile(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                     nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
}

Result<win::UniqueFile> open_existing(const std::filesystem::path& path) {
  win::UniqueFile file = open_shared(path);
  if (!file) return win::last_error("CreateFileW").context("cannot open " + win::to_utf8(path.native()));
  return file;
}

// Reads at `offset` without moving a shared file pointer; 0 at the end.
Result<DWORD> read_at(HANDLE file, std::uint64_t offset, char* buffer, DWORD size) {
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD read = 0;
  if (!ReadFile(file, buffer, size, &read, &at)) {
    const DWORD code = GetLastError();
    if (code == ERROR_HANDLE_EOF) return DWORD{0};
    return win::os_error(code, "ReadFile");
  }
  return read;
}

// Writes everything from `position` to the current end; returns the new end.
Result<std::uint64_t> copy_from(HANDLE file, std::uint64_t position, const LogOutput& out) {
  std::string buffer(kChunk, '\0');
  for (;;) {
    auto n = read_at(file, position, buffer.data(), kChunk);
    if (!n) return std::move(n).error();
    if (*n == 0) return position;
    out(std::string_view(buffer.data(), *n));
    position += *n;
  }
}

// Where the last `lines` lines begin. The line feed that ends the file ends
// the last line; an unterminated last line counts as a line.
Result<std::uint64_t> tail_start(HANDLE file, std::uint32_t lines) {
  auto size = win::file_size(file);
  if (!size) return std::move(size).error();
  if (lines == 0) return *size;
  std::string buffer(kChunk, '\0');
  std::uint64_t end = *size;
  bool last_byte = true;
  std::uint32_t seen = 0;
  while (end > 0) {
    const std::uint64_t begin = end - std::min<std::uint64_t>(kChunk, end);
    auto n = read_at(file, begin, buffer.data(), static_cast<DWORD>(end - begin));
    if (!n) return std::move(n).error();
    // A file cut down meanwhile: scan what is still there.
    for (DWORD i = *n; i-- > 0;) {
      const bool is_line_feed = buffer[i] == '\n';
      if (is_line_feed && !last_byte && ++seen == lines) return begin + i + 1;
      last_byte = false;
    }
    end = begin;
  }
  return std::uint64_t{0};
}

}  // namespace

LogFolderCheck check_log_folder(const std::filesystem::path& folder, bool development) {
  std::optional<std::string> reason;
  auto reading = read_log_folder(folder);
  if (!reading) {
    const auto code = reading.error().os_code();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return {LogFolderCheck::State::missing, "", ""};
    reason = error_detail(reading.error());
  } else if (auto trusted = trust::TrustedPrincipals::build(); !trusted) {
    reason = error_detail(trusted.error());
  } else {
    // The service has administrative rights: what it would do with the
    // folder decides whether its history may be read there.
    const LogFolderPlan plan = plan_log_folder(&*reading, development, true, *trusted);
    if (!writes_in_place(plan.step)) reason = plan.reason;
  }
  if (!reason) return {LogFolderCheck::State::trusted, "", ""};
  return {LogFolderCheck::State::untrusted, *reason,
          win::to_utf8(folder.native()) + " is not the helper's log folder (" + *reason + "); run zel-tun-ctl doctor"};
}

Result<std::string> read_log_tail(const std::filesystem::path& path, std::uint32_t lines) {
  auto file = open_existing(path);
  if (!file) return std::move(file).error();
  auto start = tail_start(file->get(), lines);
  if (!start) return std::move(start).error();
  std::string text;
  std::string buffer(kChunk, '\0');
  for (std::uint64_t position = *start;;) {
    auto n = read_at(file->get(), position, buffer.data(), kChunk);
    if (!n) return std::move(n).error();
    if (*n == 0) return text;
    text.append(buffer.data(), *n);
    position += *n;
  }
}

Result<std::string> read_log_bytes_tail(const std::filesystem::path& path, std::uint64_t max_bytes) {
  auto file = open_existing(path);
  if (!file) return std::move(file).error();
  auto size = win::file_size(file->get());
  if (!size) return std::move(size).error();
  const std::uint64_t start = *size > max_bytes ? *size - max_bytes : 0;
  std::string text;
  auto end = copy_from(file->get(), start, [&text](std::string_view bytes) { text.append(bytes); });
  if (!end) return std::move(end).error();
  if (start > 0) {
    const std::size_t line = text.find('\n');
    text.erase(0, line == std::string::npos ? text.size() : line + 1);
  }
  return text;
}

Status print_log_tail(const std::filesystem::path& path, std::uint32_t lines, const LogOutput& out) {
  auto file = open_existing(path);
  if (!file) return std::move(file).error();
  auto start = tail_start(file->get(), lines);
  if (!start) return std::move(start).error();
  auto end = copy_from(file->get(), *start, out);
  if (!end) return std::move(end).error();
  return {};
}

Status follow_log(const std::filesystem::path& path, std::uint32_t lines, const LogOutput& out, bool waiting_said) {
  struct Current {
    win::UniqueFile file;
    win::FileId id;
    std::uint64_t position = 0;
  };
  std::optional<Current> current;
  bool first_look = true;
  for (;;) {
    if (current) {
      // Also drains a file that was just renamed away by a rotation.
      auto size = win::file_size(current->file.get());
      if (!size) return std::move(size).error();
      if (*size < current->position) current->position = 0;  // cut down in place: start over
      auto end = copy_from(current->file.get(), current->position, out);
      if (!end) return std::move(end).error();
      current->position = *end;
    }
    // A rotation leaves a different file under the name.
    if (win::UniqueFile fresh = open_shared(path)) {
      auto id = win::file_id(fresh.get());
      if (!id) return std::move(id).error();
      if (!current || *id != current->id) {
        // Only the file there at the start has old lines to skip.
        std::uint64_t start = 0;
        if (first_look) {
          auto tail = tail_start(fresh.get(), lines);
          if (!tail) return std::move(tail).error();
          start = *tail;
        }
        current = Current{std::move(fresh), *id, start};
        continue;
      }
    } else if (first_look && !waiting_said) {
      write_stderr("zel-tun-ctl: waiting for " + win::to_utf8(path.native()) + "\n");
    }
    first_look = false;
    Sleep(kFollowPollMs);
  }
}

}  // namespace zel
