// The helper log and the brand loader, in process, with ProgramData pointed
// at a temporary folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "brand/brand_config_win.h"
#include "common/win/handle_win.h"
#include "common/win/log_location_win.h"
#include "common/win/text_win.h"
#include "process_util_win.h"
#include "rolling_log/helper_log_win.h"
#include "rolling_log/rolling_file_win.h"
#include "scoped_env_win.h"
#include "temp_dir_win.h"

namespace zel {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

class HelperLogTest : public ::testing::Test {
 protected:
  // The log holds its files; the folder can go only after it lets go.
  ~HelperLogTest() override { close_helper_log(); }
  std::filesystem::path log_of(const wchar_t* tag) const { return dir_ / tag / L"tun-helper.log"; }
  TempDir dir_;
  testing::ScopedEnv program_data_{L"ProgramData", dir_.path().c_str()};
  // Folders made by the test read as made by someone else: kept in place.
  testing::ScopedEnv dev_{L"ZEL_HELPER_DEV", L"1"};
};

TEST_F(HelperLogTest, AppendsTimestampedEntriesAndCreatesTheFolder) {
  log_line_in("tag", "service running");
  log_line_in("tag", "two\nlines");
  const std::string log = read_file(log_of(L"tag"));
  EXPECT_TRUE(
      std::regex_match(log, std::regex(R"(\[unix_ms=\d{13}\] service running\n\[unix_ms=\d{13}\] two\nlines\n)")))
      << log;
  // A deleted log is recreated by the next entry.
  ASSERT_TRUE(DeleteFileW(log_of(L"tag").c_str()));
  log_line_in("tag", "again");
  EXPECT_NE(read_file(log_of(L"tag")).find("] again\n"), std::string::npos);
}

TEST_F(HelperLogTest, RotatesAFullLogBeforeTheNextEntry) {
  std::filesystem::create_directories(dir_ / L"tag");
  write_file(log_of(L"tag"), std::string(LOG_FILE_LIMIT, 'x'));
  write_file(dir_ / L"tag" / L"tun-helper.1.log", "older");
  log_line_in("tag", "fresh");
  EXPECT_EQ(read_file(dir_ / L"tag" / L"tun-helper.2.log"), "older");
  EXPECT_EQ(read_file(dir_ / L"tag" / L"tun-helper.1.log").size(), LOG_FILE_LIMIT);
  EXPECT_NE(read_file(log_of(L"tag")).find("] fresh\n"), std::string::npos);
}

TEST_F(HelperLogTest, FallsBackToTheFixedProgramDataFolder) {
  EXPECT_EQ(win::log_folder("tag"), dir_ / L"tag");
  SetEnvironmentVariableW(L"ProgramData", nullptr);
  EXPECT_EQ(win::log_folder("tag").native(), L"C:\\ProgramData\\tag");
  const wchar_t unpaired[] = {L'C', L':', L'\\', 0xD800, 0};
  SetEnvironmentVariableW(L"ProgramData", unpaired);
  EXPECT_EQ(win::log_folder("tag").native(), L"C:\\ProgramData\\tag");
}

std::vector<std::string>& reported_failures() {
  static std::vector<std::string> reports;
  return reports;
}
void record_failure(std::string_view detail) { reported_failures().emplace_back(detail); }

// Held before the helper's first entry by a reader that denies writing:
// the entries are lost, but counted, reported once (at the first failure
// after a success, not again at the next), and announced in the log by the
// first entry written again.
TEST_F(HelperLogTest, LostEntriesAreCountedReportedAndAnnounced) {
  std::filesystem::create_directories(dir_ / L"tag");
  reported_failures().clear();
  set_log_failure_reporter(&record_failure);
  HANDLE holder =
      CreateFileW(log_of(L"tag").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(holder, INVALID_HANDLE_VALUE);
  log_line_in("tag", "lost");
  log_line_in("tag", "lost too");
  CloseHandle(holder);
  log_line_in("tag", "kept");
  set_log_failure_reporter(nullptr);
  const std::string log = read_file(log_of(L"tag"));
  EXPECT_EQ(log.find("lost"), std::string::npos) << log;
  EXPECT_TRUE(std::regex_match(
      log, std::regex(R"(\[unix_ms=\d+\] log: 2 entries could not be written \([^\n]*os error 32\)\)\n)"
                      R"(\[unix_ms=\d+\] kept\n)")))
      << log;
  ASSERT_EQ(reported_failures().size(), 1u);
  EXPECT_EQ(reported_failures()[0].rfind(win::to_utf8(log_of(L"tag").native()) + ": ", 0), 0u)
      << reported_failures()[0];
  // The first failure of the real log also started the hourly upkeep that
  // reports a lasting failure while nothing is logged.
  const auto names = testing::thread_names();
  if (!names.empty()) {
    EXPECT_NE(std::find(names.begin(), names.end(), L"helper-log-upkeep"), names.end());
  }
}

std::atomic<std::chrono::steady_clock::rep> g_failure_ticks{0};
std::chrono::steady_clock::time_point failure_now() {
  return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(g_failure_ticks.load()));
}

// A failure that lasts is reported again once an hour has passed since the
// last report, not at every lost entry, with what was lost meanwhile. (One
// that comes and goes, a byte-range lock toggled on Windows, follows the
// same rule: FailureReportsTest; under Wine the held file cannot be made to
// fail again once written.)
TEST_F(HelperLogTest, ALastingFailureIsReportedAgainEveryHour) {
  std::filesystem::create_directories(dir_ / L"tag");
  reported_failures().clear();
  set_log_failure_reporter(&record_failure);
  set_log_failure_clock(&failure_now);
  HANDLE holder =
      CreateFileW(log_of(L"tag").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(holder, INVALID_HANDLE_VALUE);
  const auto advance = [](std::chrono::steady_clock::duration by) { g_failure_ticks += by.count(); };
  log_line_in("tag", "lost 1");
  advance(LOG_FAILURE_REPORT_INTERVAL - std::chrono::minutes(1));
  log_line_in("tag", "lost 2");
  const std::size_t within_the_hour = reported_failures().size();
  advance(std::chrono::minutes(1));
  log_line_in("tag", "lost 3");
  const std::size_t after_the_hour = reported_failures().size();
  CloseHandle(holder);
  log_line_in("tag", "kept");
  set_log_failure_clock(nullptr);
  set_log_failure_reporter(nullptr);
  EXPECT_EQ(within_the_hour, 1u);
  EXPECT_EQ(after_the_hour, 2u);
  ASSERT_EQ(reported_failures().size(), 2u);
  EXPECT_NE(reported_failures()[0].find(" (1 entries lost since the last report)"), std::string::npos);
  EXPECT_NE(reported_failures()[1].find(" (2 entries lost since the last report)"), std::string::npos)
      << reported_failures()[1];
  EXPECT_NE(read_file(log_of(L"tag")).find("] log: 3 entries could not be written ("), std::string::npos);
}

// The service sets its reporter only after the brand is read, which may
// already have logged (and failed to, to a standard error nobody sees): the
// failure that lasts is told to the new reporter at its next entry.
TEST_F(HelperLogTest, ANewReporterHearsOfAFailureThatLasts) {
  std::filesystem::create_directories(dir_ / L"tag");
  reported_failures().clear();
  set_log_failure_reporter(nullptr);
  HANDLE holder =
      CreateFileW(log_of(L"tag").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(holder, INVALID_HANDLE_VALUE);
  log_line_in("tag", "lost before the service's reporter");
  set_log_failure_reporter(&record_failure);
  log_line_in("tag", "lost after it");
  CloseHandle(holder);
  set_log_failure_reporter(nullptr);
  ASSERT_EQ(reported_failures().size(), 1u);
  EXPECT_EQ(reported_failures()[0].rfind(win::to_utf8(log_of(L"tag").native()) + ": ", 0), 0u)
      << reported_failures()[0];
}

// Once the helper holds its files, a reader can no longer deny it writing,
// deleting or renaming: such an open fails, the reader's, not the helper's.
// A reader that shares everything reads along, and rotations go on under it.
TEST_F(HelperLogTest, AReaderCannotStopTheWriter) {
  std::filesystem::create_directories(dir_ / L"tag");
  write_file(dir_ / L"tag" / L"tun-helper.1.log", "history\n");
  write_file(dir_ / L"tag" / L"tun-helper.2.log", "older\n");
  log_line_in("tag", "first");
  // Every file of the set, each history too.
  const std::filesystem::path names[] = {log_of(L"tag"), dir_ / L"tag" / L"tun-helper.1.log",
                                         dir_ / L"tag" / L"tun-helper.2.log"};
  for (const auto& name : names) {
    for (const DWORD sharing : {DWORD{FILE_SHARE_READ}, DWORD{FILE_SHARE_READ | FILE_SHARE_WRITE}}) {
      HANDLE denied = CreateFileW(name.c_str(), GENERIC_READ, sharing, nullptr, OPEN_EXISTING, 0, nullptr);
      EXPECT_EQ(denied, INVALID_HANDLE_VALUE) << win::to_utf8(name.native()) << " sharing " << sharing;
      if (denied != INVALID_HANDLE_VALUE) CloseHandle(denied);
    }
  }
  HANDLE reader =
      CreateFileW(log_of(L"tag").c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                  OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(reader, INVALID_HANDLE_VALUE);
  // Fill the log so that the next entry rotates while the reader holds it.
  log_line_in("tag", std::string(LOG_FILE_LIMIT, 'x'));
  log_line_in("tag", "after the rotation");
  CloseHandle(reader);
  EXPECT_NE(read_file(log_of(L"tag")).find("] after the rotation\n"), std::string::npos);
  const std::string newer = read_file(dir_ / L"tag" / L"tun-helper.1.log");
  EXPECT_EQ(newer.size(), LOG_FILE_LIMIT);
  EXPECT_NE(newer.find("] first\n"), std::string::npos);
  EXPECT_EQ(read_file(dir_ / L"tag" / L"tun-helper.2.log"), "history\n");
}

TEST_F(HelperLogTest, BrandSidecarCases) {
  const std::filesystem::path folder = dir_ / L"exe";
  std::filesystem::create_directories(folder);
  const auto sidecar = folder / L"zel-tun-helper.brand.json";
  const auto default_log = dir_ / L"nimbrook" / L"tun-helper.log";
  const std::string path = win::to_utf8(sidecar.native());
  const auto load = [&](std::string* state = nullptr) {
    auto brand = load_brand_config_from(folder, SIDECAR_RETRY_WINDOW, state);
    EXPECT_TRUE(brand.ok()) << brand.error().long_form();
    return brand.ok() ? *brand : BrandConfig{};
  };

  std::string state;
  EXPECT_EQ(load(&state).pipeName, "com.nimbrook.tun-helper");  // no sidecar
  EXPECT_EQ(state, "brand sidecar: " + path + " absent");

  write_file(sidecar, R"({"pipeName":"x"})");
  const BrandConfig brand = load(&state);
  EXPECT_EQ(brand.pipeName, "x");
  EXPECT_EQ(brand.serviceName, "ZELTunHelper_nimbrook");
  EXPECT_EQ(state, "brand sidecar: " + path + " read");

  write_file(sidecar, "\xEF\xBB\xBF{\"pipeName\":\"y\"}");  // as Windows PowerShell 5.1 writes it
  EXPECT_EQ(load().pipeName, "y");
  EXPECT_FALSE(std::filesystem::exists(default_log));

  write_file(sidecar, std::string("\xFF\xFE{\0\"\0", 5));  // UTF-16: defaults, and the operator is told
  EXPECT_EQ(load(&state).pipeName, "com.nimbrook.tun-helper");
  EXPECT_EQ(state, "brand sidecar: " + path + " malformed: UTF-16 text: save the sidecar as UTF-8");
  EXPECT_NE(
      read_file(default_log)
          .find("] brand sidecar 解析失败(" + path + "): UTF-16 text: save the sidecar as UTF-8；回退 nimbrook 缺省\n"),
      std::string::npos);

  write_file(sidecar, R"({"pipeName":"x","serviceName":null})");
  const BrandConfig fallback = load();
  EXPECT_EQ(fallback.pipeName, "com.nimbrook.tun-helper");  // even the valid key is dropped
  const std::string log = read_file(default_log);
  EXPECT_NE(log.find("] brand sidecar 解析失败(" + path +
                     "): invalid type: null, expected a string at line 1 column 34；回退 nimbrook 缺省\n"),
            std::string::npos)
      << log;
}

// A sidecar that exists but is held is waited for, within the window, and
// is an error past it: never the defaults, which would be another service,
// another pipe and another log folder.
TEST_F(HelperLogTest, AHeldSidecarIsWaitedForThenAnError) {
  const std::filesystem::path folder = dir_ / L"exe";
  std::filesystem::create_directories(folder);
  const auto sidecar = folder / L"zel-tun-helper.brand.json";
  write_file(sidecar, R"({"pipeName":"mine"})");
  win::UniqueFile holder(CreateFileW(sidecar.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(holder.valid());

  std::string state;
  const auto refused = load_brand_config_from(folder, std::chrono::milliseconds(300), &state);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(
      refused.error().message().rfind("brand sidecar cannot be read (" + win::to_utf8(sidecar.native()) + "): ", 0), 0u)
      << refused.error().message();
  EXPECT_NE(refused.error().message().find("(os error 32)"), std::string::npos) << refused.error().message();
  EXPECT_NE(state.find(" unreadable: "), std::string::npos) << state;

  // Let go within the window: the sidecar is read.
  std::thread release([&] {
    Sleep(300);
    holder.reset();
  });
  const auto read = load_brand_config_from(folder, std::chrono::seconds(10));
  release.join();
  ASSERT_TRUE(read.ok()) << read.error().long_form();
  EXPECT_EQ(read->pipeName, "mine");
}

}  // namespace
}  // namespace zel
