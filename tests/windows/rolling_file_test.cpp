// RollingFile against real files: rotation, trimming, histories.
#include <gtest/gtest.h>

#include "common/win/text_win.h"
#include "rolling_log/rolling_file_win.h"
#include "temp_dir_win.h"

namespace zel {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Lines of the given total size, each ending in a line feed.
std::string lines_of_size(std::size_t size) {
  // The loop overshoots to a whole line and the resize cuts back, so the last line can end in the
  // middle of its text, without a line feed. The running number makes lines differ, so a cut at
  // the wrong offset shows up in a comparison.
  std::string text;
  for (std::size_t i = 0; text.size() < size; ++i) text += "line " + std::to_string(i) + " of the old log\n";
  text.resize(size);
  return text;
}

// The file starts 10 bytes below the limit, so the 25-byte append is split: 10 bytes fill the old
// file, one rotation follows, and the other 15 open the new one. Both histories exist beforehand
// to show the whole shift: the second is dropped, the first takes its place and the full log
// becomes the first.
TEST(RollingFileTest, RotatesAtTheExactByte) {
  TempDir dir;
  const auto path = dir / L"nb-core-service.log";
  const std::string old_current(LOG_FILE_LIMIT - 10, 'c');
  write_file(path, old_current);
  write_file(dir / L"nb-core-service.1.log", "history one\n");
  write_file(dir / L"nb-core-service.2.log", "history two\n");

  RollingFile file(path, LOG_FILE_LIMIT);
  const std::string data = "0123456789abcdefghijklmno";  // 25 bytes
  ASSERT_TRUE(file.append(data).ok());

  EXPECT_EQ(read_file(dir / L"nb-core-service.2.log"), "history one\n");
  EXPECT_EQ(read_file(dir / L"nb-core-service.1.log"), old_current + "0123456789");
  EXPECT_EQ(read_file(path), "abcdefghijklmno");
  EXPECT_EQ(file.rotations(), 1u);
  EXPECT_EQ(file.current_bytes(), 15u);
}

TEST(RollingFileTest, RotatesOnlyWhenAWriteFindsTheFileFull) {
  TempDir dir;
  const auto path = dir / L"core";
  RollingFile file(path, 4);
  ASSERT_TRUE(file.append("abcd").ok());  // fills exactly
  // Reaching the limit does not rotate by itself, and neither does an empty append to a full file;
  // it takes a byte that no longer fits.
  ASSERT_TRUE(file.append("").ok());
  EXPECT_EQ(file.rotations(), 0u);
  EXPECT_FALSE(std::filesystem::exists(dir / L"core.1.log"));

  // No histories yet: the delete and the first rename find nothing.
  ASSERT_TRUE(file.append("efghijklm").ok());
  // Traced with a limit of 4: "abcd" moves to history 1 and "efgh" fills the file; the next
  // rotation moves both on and "ijkl" fills it; the third deletes "abcd", leaving "efgh", "ijkl"
  // and the single byte "m".
  EXPECT_EQ(file.rotations(), 3u);
  EXPECT_EQ(read_file(dir / L"core.2.log"), "efgh");
  EXPECT_EQ(read_file(dir / L"core.1.log"), "ijkl");
  EXPECT_EQ(read_file(path), "m");
  EXPECT_EQ(file.current_bytes(), 1u);
}

TEST(RollingFileTest, UndeletableOlderHistoryFailsTheRotationUntilReleased) {
  TempDir dir;
  const auto path = dir / L"tun-helper.log";
  // Four bytes against a limit of 4, so the first appended byte already needs a rotation.
  write_file(path, "full");
  write_file(dir / L"tun-helper.1.log", "one");
  write_file(dir / L"tun-helper.2.log", "two");
  // Held open without delete sharing, as another program might.
  HANDLE holder = CreateFileW((dir / L"tun-helper.2.log").c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(holder, INVALID_HANDLE_VALUE);

  RollingFile file(path, 4);
  auto failed = file.append("next");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().os_code(), static_cast<std::uint32_t>(ERROR_SHARING_VIOLATION));
  // The oldest history has to go before anything is renamed, so a failure there leaves the log and
  // history 1 as they were, and the rotation is not counted.
  EXPECT_EQ(file.rotations(), 0u);
  EXPECT_EQ(read_file(path), "full");
  EXPECT_EQ(read_file(dir / L"tun-helper.1.log"), "one");

  CloseHandle(holder);
  // The same object is used again: a failed rotation must not stop a later append from trying once
  // more.
  ASSERT_TRUE(file.append("next").ok());
  EXPECT_EQ(file.rotations(), 1u);
  EXPECT_EQ(read_file(dir / L"tun-helper.2.log"), "one");
  EXPECT_EQ(read_file(dir / L"tun-helper.1.log"), "full");
  EXPECT_EQ(read_file(path), "next");
}

TEST(RollingFileTest, CutsAnOversizedFileAfterTheFirstLineFeedOfItsTail) {
  TempDir dir;
  const auto path = dir / L"tun-helper.log";
  const std::string old = lines_of_size(8'000'000);
  write_file(path, old);

  RollingFile file(path, LOG_FILE_LIMIT);
  // An empty append is enough to open the file and cut it, so the result can be checked without
  // new data mixed in.
  ASSERT_TRUE(file.append("").ok());
  const std::string tail = old.substr(old.size() - LOG_FILE_LIMIT);
  // The last LOG_FILE_LIMIT bytes may begin inside a line; everything through the first line feed
  // goes too, so the kept text starts with a whole line.
  const std::string expected = tail.substr(tail.find('\n') + 1);
  EXPECT_EQ(read_file(path), expected);
  EXPECT_EQ(file.trimmed_bytes(), old.size() - expected.size());
  // With a limit of 5,242,880 bytes, the excess of an 8,000,000-byte file is 2,757,120; dropping
  // the partial line can only raise that.
  EXPECT_GE(file.trimmed_bytes(), 2'757'120u);
  EXPECT_EQ(file.current_bytes(), expected.size());

  // Later writes land after the kept tail.
  ASSERT_TRUE(file.append("new\n").ok());
  EXPECT_EQ(read_file(path), expected + "new\n");
}

TEST(RollingFileTest, TrimWithoutLineFeedKeepsExactlyTheLastLimitBytes) {
  TempDir dir;
  const auto path = dir / L"x.log";
  std::string old(3000, 'a');
  // A repeating alphabet reveals an offset that is slightly wrong: index 2000 holds 'y', because
  // 2000 % 26 is 24.
  for (std::size_t i = 0; i < old.size(); ++i) old[i] = static_cast<char>('a' + i % 26);
  write_file(path, old);
  auto trimmed = RollingFile::trim_to_tail(path, 1000);
  ASSERT_TRUE(trimmed.ok());
  EXPECT_EQ(trimmed->removed, 2000u);
  // The result carries the open file, which is let go before the file is read back by its path.
  trimmed->file.reset();
  EXPECT_EQ(read_file(path), old.substr(2000));
}

TEST(RollingFileTest, ACutThatCannotReplaceTheFileLeavesItWhole) {
  TempDir dir;
  const auto path = dir / L"tun-helper.log";
  const std::string old = lines_of_size(3000);
  write_file(path, old);
  // Held open without delete sharing, as a log viewer might: the log is not
  // opened at all (it could not be renamed), and nothing is cut.
  HANDLE viewer =
      CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(viewer, INVALID_HANDLE_VALUE);
  auto failed = RollingFile::trim_to_tail(path, 1000);
  CloseHandle(viewer);
  ASSERT_FALSE(failed.ok());
  // Windows error 32 is the sharing violation caused by the viewer's handle.
  EXPECT_NE(failed.error().message().find("(os error 32)"), std::string::npos) << failed.error().message();
  EXPECT_EQ(read_file(path), old);
  // Nothing of the attempt is left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()), 1);
}

TEST(RollingFileTest, CutsOversizedHistoriesAndLeavesOthersAlone) {
  TempDir dir;
  const auto path = dir / L"tun-helper.log";
  write_file(dir / L"tun-helper.1.log", "0123456789\nabc");  // 14 bytes
  write_file(dir / L"tun-helper.2.log", "short");
  RollingFile file(path, 10);
  ASSERT_TRUE(file.append("x").ok());
  EXPECT_EQ(read_file(dir / L"tun-helper.1.log"), "abc");
  EXPECT_EQ(read_file(dir / L"tun-helper.2.log"), "short");
  // With a limit of 10, the last 10 bytes of history 1 are "456789", a line feed and "abc".
  // Cutting after the line feed leaves 3 of 14 bytes, so 11 were removed; "short" is under the
  // limit and adds nothing.
  EXPECT_EQ(file.trimmed_bytes(), 11u);
  // The history handles were closed again: the files can be deleted.
  EXPECT_TRUE(DeleteFileW((dir / L"tun-helper.1.log").c_str()));
}

TEST(RollingFileTest, CreatesMissingFoldersAndRecreatesADeletedFile) {
  TempDir dir;
  const auto path = dir / L"a" / L"b" / L"tun-helper.log";
  {
    // The inner scope ends the first writer before the file is deleted, so the second one starts
    // with no file there.
    RollingFile file(path, 100);
    ASSERT_TRUE(file.append("one\n").ok());
  }
  // A deleted log is simply created again by the next writer.
  ASSERT_TRUE(DeleteFileW(path.c_str()));
  RollingFile again(path, 100);
  ASSERT_TRUE(again.append("two\n").ok());
  EXPECT_EQ(read_file(path), "two\n");
}

TEST(RollingFileTest, NamesHistoriesFromTheStem) {
  // The last extension is replaced by the number and ".log", whatever it was, and a leading dot
  // does not start an extension. An unpaired surrogate becomes U+FFFD while a valid pair survives.
  // The literals are split before "b" because it would otherwise be read as another digit of the
  // hex escape.
  const std::pair<const wchar_t*, const wchar_t*> cases[] = {
      {L"C:\\logs\\nb-core-service.log", L"C:\\logs\\nb-core-service.1.log"},
      {L"C:\\logs\\core", L"C:\\logs\\core.1.log"},
      {L"C:\\logs\\a.b.txt", L"C:\\logs\\a.b.1.log"},
      {L"C:\\logs\\.hidden", L"C:\\logs\\.hidden.1.log"},
      {L"C:\\logs\\a\xD800"
       L"b.log",
       L"C:\\logs\\a\xFFFD"
       L"b.1.log"},
      {L"C:\\logs\\\xD83D\xDE00.log", L"C:\\logs\\\xD83D\xDE00.1.log"},
  };
  for (const auto& [path, history] : cases) {
    EXPECT_EQ(RollingFile(path, 1).history_path(1).native(), history);
  }
  EXPECT_EQ(RollingFile(L"C:\\logs\\tun-helper.log", 1).history_path(2).native(), L"C:\\logs\\tun-helper.2.log");
}

}  // namespace
}  // namespace zel
