// Where a core may write for the client who asked: inside the asking
// account's own profile, through no link. The Wine user's profile is the
// real one the system lists; another account is one it does not list.
#include <gtest/gtest.h>
#include <windows.h>

#include "common/win/text_win.h"
#include "core/core_launch_win.h"
#include "core/data_path_win.h"
#include "requester_win.h"
#include "temp_dir_win.h"

namespace zel {
namespace {

std::string own_sid() { return testing::this_account_sid(); }

TEST(DataPathTest, ComponentsAreComparedOneByOneWithoutCase) {
  const std::wstring profile = L"C:\\Users\\ana";
  struct Case {
    const wchar_t* path;
    std::optional<std::vector<std::wstring>> below;
  };
  const Case cases[] = {
      {L"C:\\Users\\ana", std::vector<std::wstring>{}},
      {L"c:\\USERS\\ANA\\data", std::vector<std::wstring>{L"data"}},
      {L"C:\\Users\\ana/x\\\\.\\y\\", std::vector<std::wstring>{L"x", L"y"}},
      {L"C:\\Users\\.\\ana\\x", std::vector<std::wstring>{L"x"}},
      {L"C:\\Users\\anastasia\\x", std::nullopt},  // a prefix of a name is not the name
      {L"C:\\Users\\an", std::nullopt},
      {L"C:\\Users\\All Users\\x", std::nullopt},
      {L"C:\\Users\\ana.\\x", std::nullopt},  // what the system would trim is not judged the same
      {L"C:\\Users\\ANA~1\\x", std::nullopt},
      {L"D:\\Users\\ana\\x", std::nullopt},
      {L"C:\\Users\\ana\\..\\bo", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(components_below(c.path, profile), c.below) << win::to_utf8(c.path);
}

TEST(DataPathTest, OnlyTheAskersOwnProfileThroughNoLink) {
  const std::string sid = own_sid();
  ASSERT_FALSE(sid.empty());
  auto profile = profile_folder(sid);
  ASSERT_TRUE(profile.ok()) << profile.error().long_form();
  const std::string mine = win::to_utf8(profile->native());
  struct Case {
    std::string path;
    std::string sid;
    const char* reason;  // nullptr: accepted
  };
  const char* kNotMine = "--data_path must be inside the asking user's profile: ";
  const char* kLink = "--data_path must not pass through a link or mount point: ";
  const Case cases[] = {
      {mine, sid, nullptr},
      {mine + "\\AppData\\Local\\nb-core\\data", sid, nullptr},  // the rest made by the core
      {mine + "\\zel-test-link\\data", sid, kLink},
      {mine + "\\zel-test-link", sid, kLink},
      {"C:\\Users\\All Users\\nb-core", sid, kNotMine},
      {"C:\\Users\\Public\\Documents", sid, kNotMine},
      {"C:\\Users\\Administrator\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs\\Startup", sid, kNotMine},
      {"C:\\Users\\nb-core", sid, kNotMine},
      {mine + "\\..\\Public", sid, kNotMine},
      // An account the system lists no profile for has none to write to.
      {mine + "\\data", "S-1-5-21-1-2-3-4242", kNotMine},
      {mine + "\\data", "", kNotMine},
  };
  for (const Case& c : cases) {
    const Status status = check_data_path(c.path, c.sid);
    if (c.reason == nullptr) {
      EXPECT_TRUE(status.ok()) << c.path << ": " << status.error().message();
    } else {
      ASSERT_FALSE(status.ok()) << c.path;
      EXPECT_EQ(status.error().message(), c.reason + c.path);
    }
  }
}

// The judgement stands in tarn-start's way as argument validation, before
// anything is built or logged.
TEST(DataPathTest, TarnStartRefusesADataPathOutsideTheAskersProfile) {
  Request request;
  request.cmd = "tarn-start";
  request.args = {"--tun_mode", "--data_path", "C:\\Users\\Administrator\\x"};
  testing::TempDir data;
  RefusalLog refusals;
  CoreSupervisor supervisor(data / L"nb-core-service.log");
  const Response refused = launch_core(supervisor, refusals, request, {1, 1, "HOST\\ana", own_sid()});
  EXPECT_EQ(refused.error,
            "arg validation: --data_path must be inside the asking user's profile: C:\\Users\\Administrator\\x");
}

}  // namespace
}  // namespace zel
