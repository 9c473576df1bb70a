// RollingFile: an append-only log file bounded to `file_limit` bytes, with two
// numbered histories "{stem}.1.log" (newer) and "{stem}.2.log" (older).
//
// It only moves bytes. When the current file is full, the next write rotates
// (history 2 deleted, history 1 -> 2, current -> 1) and data that does not
// fit is split at the exact byte. Whenever it opens the current file it first
// cuts any of the three files that exceeds the bound down to its tail, at a
// line feed where one exists. All failures are returned, none is logged;
// after any failure the object stays usable and the next append starts over.
// One thread at a time; no lock of its own.
//
// Once opened, it holds all three files until close() or its end, with
// write and delete access while sharing everything: a reader can then open
// a log file only sharing writing and deleting, so no reader can stop a
// write or a rotation, and none can take an exclusive oplock. Rotations
// rename through these handles.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/win/handle_win.h"

namespace zel {

inline constexpr std::uint64_t LOG_FILE_LIMIT = 5'242'880;

// Makes the folder of the log exist before a file in it is opened.
using FolderMaker = std::function<Status(const std::filesystem::path&)>;

// Creates `folder` and every missing ancestor; an existing folder is success.
Status create_folders(const std::filesystem::path& folder);

class RollingFile {
 public:
  // Touches no file. `make_folder` runs before every opening of the current
  // file (the logs pass prepare_log_folder). The files are opened without
  // following a reparse point at their own names.
  RollingFile(std::filesystem::path path, std::uint64_t file_limit, FolderMaker make_folder = &create_folders);

  // Writes all of `bytes`, rotating as often as needed. Empty `bytes` only
  // opens the file.
  Status append(std::string_view bytes);

  // Lets go of every file; the next append opens them again.
  void close();

  // Path of history `n` (1 or 2), in the folder of the current file.
  std::filesystem::path history_path(int n) const;

  // Opens (creating when missing) `path` for appending after cutting it to at
  // most `limit` bytes. Returns the appending handle and the bytes removed.
  // The kept tail goes to a new file in the same folder that then replaces
  // `path`, so a cut that fails ("legacy log trim failed for {path}: {err}")
  // leaves `path` whole; a file held open without delete sharing cannot be
  // cut.
  struct Trimmed {
    win::UniqueFile file;
    std::uint64_t removed = 0;
  };
  static Result<Trimmed> trim_to_tail(const std::filesystem::path& path, std::uint64_t limit);

  const std::filesystem::path& path() const { return path_; }
  std::uint64_t file_limit() const { return file_limit_; }
  std::uint64_t current_bytes() const { return current_bytes_; }
  std::uint64_t rotations() const { return rotations_; }
  std::uint64_t trimmed_bytes() const { return trimmed_bytes_; }
  // Bytes of the last append() that reached a file, also when it failed.
  std::uint64_t last_append_written() const { return last_append_written_; }
  // Where the last append() rotated: for each rotation, how many of its bytes
  // had been written before it, in order.
  const std::vector<std::uint64_t>& last_append_rotations() const { return last_append_rotations_; }

 private:
  Status ensure_open();
  Status rotate();

  win::UniqueFile file_;
  // Histories 1 and 2 while they exist.
  win::UniqueFile histories_[2];
  std::filesystem::path path_;
  FolderMaker make_folder_;
  std::uint64_t file_limit_;
  std::uint64_t current_bytes_ = 0;
  std::uint64_t rotations_ = 0;
  std::uint64_t trimmed_bytes_ = 0;
  std::uint64_t last_append_written_ = 0;
  std::vector<std::uint64_t> last_append_rotations_;
};

}  // namespace zel
