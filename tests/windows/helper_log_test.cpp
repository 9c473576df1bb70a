// The helper log and the brand loader, in process, with ProgramData pointed
// at a temporary folder.
#include <gtest/gtest.h>

#include <regex>

#include "brand/brand_config_win.h"
#include "common/win/log_location_win.h"
#include "common/win/text_win.h"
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

TEST_F(HelperLogTest, AnUnwritableLogLosesEntriesSilently) {
  std::filesystem::create_directories(dir_ / L"tag");
  // Held without write sharing: every entry is dropped, and the caller goes on.
  HANDLE holder =
      CreateFileW(log_of(L"tag").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(holder, INVALID_HANDLE_VALUE);
  log_line_in("tag", "lost");
  CloseHandle(holder);
  log_line_in("tag", "kept");
  const std::string log = read_file(log_of(L"tag"));
  EXPECT_EQ(log.find("lost"), std::string::npos);
  EXPECT_NE(log.find("] kept\n"), std::string::npos);
}

TEST_F(HelperLogTest, BrandSidecarCases) {
  const std::filesystem::path folder = dir_ / L"exe";
  std::filesystem::create_directories(folder);
  const auto sidecar = folder / L"zel-tun-helper.brand.json";
  const auto default_log = dir_ / L"nimbrook" / L"tun-helper.log";

  EXPECT_EQ(load_brand_config_from(folder).pipeName, "com.nimbrook.tun-helper");  // no sidecar

  write_file(sidecar, R"({"pipeName":"x"})");
  const BrandConfig brand = load_brand_config_from(folder);
  EXPECT_EQ(brand.pipeName, "x");
  EXPECT_EQ(brand.serviceName, "ZELTunHelper_nimbrook");

  write_file(sidecar, "\xEF\xBB\xBF{\"pipeName\":\"y\"}");  // as Windows PowerShell 5.1 writes it
  EXPECT_EQ(load_brand_config_from(folder).pipeName, "y");
  EXPECT_FALSE(std::filesystem::exists(default_log));

  write_file(sidecar, std::string("\xFF\xFE{\0\"\0", 5));  // UTF-16: defaults, and the operator is told
  EXPECT_EQ(load_brand_config_from(folder).pipeName, "com.nimbrook.tun-helper");
  EXPECT_NE(read_file(default_log)
                .find("] brand sidecar 解析失败(" + win::to_utf8(sidecar.native()) +
                      "): UTF-16 text: save the sidecar as UTF-8；回退 nimbrook 缺省\n"),
            std::string::npos);

  write_file(sidecar, R"({"pipeName":"x","serviceName":null})");
  const BrandConfig fallback = load_brand_config_from(folder);
  EXPECT_EQ(fallback.pipeName, "com.nimbrook.tun-helper");  // even the valid key is dropped
  const std::string log = read_file(default_log);
  EXPECT_NE(log.find("] brand sidecar 解析失败(" + win::to_utf8(sidecar.native()) +
                     "): invalid type: null, expected a string at line 1 column 34；回退 nimbrook 缺省\n"),
            std::string::npos)
      << log;
}

}  // namespace
}  // namespace zel
