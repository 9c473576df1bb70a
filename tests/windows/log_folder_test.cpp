// The log folder made safe before anything is written in it: the decision on
// descriptors built in memory (Wine keeps no file DACLs), a folder planted as
// a link (made on the Unix side), and the re-secure line.
#include <gtest/gtest.h>

#include <windows.h>
#include <regex>

#include <sddl.h>

#include "client/log_reader_win.h"
#include "common/win/file_id_win.h"
#include "common/win/handle_win.h"
#include "common/win/text_win.h"
#include "rolling_log/helper_log_win.h"
#include "rolling_log/log_folder_win.h"
#include "rolling_log/rolling_file_win.h"
#include "scoped_env_win.h"
#include "temp_dir_win.h"
#include "trust/log_folder_trust_win.h"

namespace zel {
namespace {

// The helper log holds its files; a test's folder can go only after it lets
// go of them.
struct ReleasesHelperLog {
  ~ReleasesHelperLog() { close_helper_log(); }
};

using testing::read_file;
using testing::write_file;

std::size_t count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

TEST(LogFolderTest, ReSecuresAFolderThatOthersMayChange) {
  auto trusted = trust::TrustedPrincipals::build();
  ASSERT_TRUE(trusted.ok());
  const std::wstring ours = LOG_FOLDER_DACL;
  const std::pair<std::wstring, std::optional<std::string>> cases[] = {
      {L"O:S-1-5-21-1-2-3-1001" + ours, "所有者不是 SYSTEM/Administrators/TrustedInstaller（所有者可随意改写 DACL）"},
      // What a folder made under ProgramData inherits: Users may add files.
      {L"O:BAD:(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)(A;CI;0x116;;;BU)",
       "存在非管理员主体的写/改/删权限 ACE (mask=0x00000116)"},
      {L"O:BA" + ours, std::nullopt},
      {L"O:SY" + ours, std::nullopt},
  };
  for (const auto& [sddl, reason] : cases) {
    PSECURITY_DESCRIPTOR raw = nullptr;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &raw, nullptr));
    win::UniqueLocal<PSECURITY_DESCRIPTOR> descriptor(raw);
    EXPECT_EQ(log_folder_descriptor_distrust(descriptor.get(), *trusted), reason) << win::to_utf8(sddl);
  }
}

TEST(LogFolderTest, APlantedLinkIsNeverWrittenThrough) {
  const std::filesystem::path links = testing::links_folder();
  ASSERT_FALSE(links.empty()) << "run through ctest, which prepares the links";
  const std::filesystem::path target = links / L"log-target";
  const std::filesystem::path planted = links / L"programdata" / L"planted";
  ASSERT_EQ(GetFileAttributesW(planted.c_str()),
            static_cast<DWORD>(FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY));

  // Full and oversized files that a write through the link would trim or rotate.
  std::string oversized;
  while (oversized.size() <= LOG_FILE_LIMIT) oversized += "a line the helper must not cut\n";
  const std::pair<const wchar_t*, std::string> files[] = {
      {L"tun-helper.log", oversized},      {L"tun-helper.1.log", "one\n"},      {L"tun-helper.2.log", "two\n"},
      {L"nb-core-service.log", oversized}, {L"nb-core-service.1.log", "one\n"},
  };
  for (const auto& [name, bytes] : files) write_file(target / name, bytes);

  testing::ScopedEnv program_data(L"ProgramData", (links / L"programdata").c_str());
  log_line_in("planted", "through the link?");
  RollingFile core_log(planted / L"nb-core-service.log", LOG_FILE_LIMIT, [](const std::filesystem::path& folder) {
    auto prepared = prepare_log_folder(folder);
    return prepared ? Status() : Status(std::move(prepared).error());
  });
  (void)core_log.append("through the link?\n");

  for (const auto& [name, bytes] : files) EXPECT_EQ(read_file(target / name), bytes) << win::to_utf8(name);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(target), std::filesystem::directory_iterator()),
            static_cast<std::ptrdiff_t>(std::size(files)));
}

TEST(LogFolderTest, AFileInTheFoldersPlaceDoesNotSilenceTheLog) {
  testing::TempDir dir;
  const ReleasesHelperLog release;
  testing::ScopedEnv program_data(L"ProgramData", dir.path().c_str());
  write_file(dir / L"tag", "planted by a user");
  log_line_in("tag", "still logged");
  const std::string log = read_file(dir / L"tag" / L"tun-helper.log");
  EXPECT_NE(log.find("] log-folder: removed the file " + win::to_utf8((dir / L"tag").native()) +
                     " and created the folder afresh\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("] still logged\n"), std::string::npos) << log;
}

// Made by someone else first. Under Wine every folder is owned by the Wine
// user and reads as changeable by others, so this one is never trusted: it
// is moved aside and made afresh, or, with the development switch, re-secured
// in place (and the change is not kept). Either way it is said once, first.
TEST(LogFolderTest, AFolderMadeBySomeoneElseIsMovedAsideOrWithTheSwitchReSecured) {
  for (const bool dev : {false, true}) {
    SCOPED_TRACE(dev ? "ZEL_HELPER_DEV=1" : "no switch");
    testing::TempDir dir;
    const ReleasesHelperLog release;
    testing::ScopedEnv program_data(L"ProgramData", dir.path().c_str());
    testing::ScopedEnv switch_(L"ZEL_HELPER_DEV", dev ? L"1" : nullptr);
    std::filesystem::create_directories(dir / L"tag");
    write_file(dir / L"tag" / L"kept.txt", "the planter's");
    log_line_in("tag", "first");
    log_line_in("tag", "second");
    const std::string log = read_file(dir / L"tag" / L"tun-helper.log");
    EXPECT_EQ(count(log, "] log-folder: "), 1u) << log;
    const std::string folder = win::to_utf8((dir / L"tag").native());
    const std::string said = dev ? "] log-folder: re-secured " + folder + " ("
                                 : "] log-folder: moved aside " + folder + " to " + folder + ".untrusted-";
    EXPECT_EQ(log.find(said), log.find("] ")) << log;
    EXPECT_LT(log.find(said), log.find("] first\n"));
    EXPECT_NE(log.find("] second\n"), std::string::npos);
    // Moved aside whole: the fresh folder holds nothing of what was planted.
    EXPECT_EQ(std::filesystem::exists(dir / L"tag" / L"kept.txt"), dev);
    std::size_t aside = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
      if (entry.path().filename().native().starts_with(L"tag.untrusted-")) {
        ++aside;
        // The time and 64 random bits: a name nobody can take in advance.
        EXPECT_TRUE(std::regex_match(win::to_utf8(entry.path().filename().native()),
                                     std::regex(R"(tag\.untrusted-\d{13,}-[0-9a-f]{16})")))
            << win::to_utf8(entry.path().filename().native());
        EXPECT_EQ(read_file(entry.path() / L"kept.txt"), "the planter's");
      }
    }
    EXPECT_EQ(aside, dev ? 0u : 1u);
  }
}

// The folder judged once is trusted only while it is the same folder: one
// renamed away and made again under its name by someone else is judged
// again (here re-secured, under the development switch).
TEST(LogFolderTest, AFolderSwappedAfterItsJudgementIsJudgedAgain) {
  testing::TempDir dir;
  testing::ScopedEnv switch_(L"ZEL_HELPER_DEV", L"1");
  const std::filesystem::path folder = dir / L"tag";
  PreparedFolders folders;
  auto first = folders.prepare(folder);
  ASSERT_TRUE(first.ok()) << first.error().long_form();
  EXPECT_EQ(*first, std::nullopt);  // made by the helper
  auto again = folders.prepare(folder);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, std::nullopt);  // remembered
  ASSERT_TRUE(MoveFileW(folder.c_str(), (dir / L"tag.old").c_str())) << GetLastError();
  ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr)) << GetLastError();
  auto swapped = folders.prepare(folder);
  ASSERT_TRUE(swapped.ok()) << swapped.error().long_form();
  ASSERT_TRUE(swapped->has_value()) << "a swapped folder passed unjudged";
  EXPECT_EQ(swapped->value().rfind("log-folder: re-secured " + win::to_utf8(folder.native()) + " (", 0), 0u)
      << swapped->value();
}

// The decision, on readings built in memory: what is there, who controls
// it, whether the descriptor could be read, the switch, and the rights.
TEST(LogFolderTest, ThePlanFollowsWhatWasReadTheSwitchAndTheRights) {
  auto trusted = trust::TrustedPrincipals::build();
  ASSERT_TRUE(trusted.ok());
  const std::wstring ours = std::wstring(L"O:BA") + LOG_FOLDER_DACL;
  const std::wstring users_write = L"O:BAD:(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;CI;0x116;;;BU)";
  enum class Kind { folder, link, file };
  struct Case {
    Kind kind;
    const wchar_t* sddl;  // nullptr: the descriptor could not be read
    bool development;
    bool elevated;
    LogFolderStep step;
  };
  const Case cases[] = {
      {Kind::folder, ours.c_str(), false, true, LogFolderStep::use},
      {Kind::folder, ours.c_str(), true, false, LogFolderStep::use},
      {Kind::folder, users_write.c_str(), false, true, LogFolderStep::move_aside},
      {Kind::folder, users_write.c_str(), true, true, LogFolderStep::re_secure},
      {Kind::folder, users_write.c_str(), false, false, LogFolderStep::re_secure},
      {Kind::folder, nullptr, false, true, LogFolderStep::move_aside},
      {Kind::folder, nullptr, true, true, LogFolderStep::refuse},
      {Kind::folder, nullptr, false, false, LogFolderStep::refuse},
      {Kind::link, ours.c_str(), true, true, LogFolderStep::remove_link},
      {Kind::file, ours.c_str(), true, true, LogFolderStep::remove_file},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(win::to_utf8(c.sddl ? c.sddl : L"(unreadable)") + (c.development ? " dev" : "") +
                 (c.elevated ? " elevated" : ""));
    LogFolderReading reading;
    reading.attributes = c.kind == Kind::file   ? FILE_ATTRIBUTE_ARCHIVE
                         : c.kind == Kind::link ? FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT
                                                : FILE_ATTRIBUTE_DIRECTORY;
    if (c.sddl) {
      PSECURITY_DESCRIPTOR raw = nullptr;
      ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(c.sddl, SDDL_REVISION_1, &raw, nullptr));
      reading.descriptor.reset(raw);
    } else {
      reading.unreadable = "its descriptor cannot be read";
    }
    const LogFolderPlan plan = plan_log_folder(&reading, c.development, c.elevated, *trusted);
    EXPECT_EQ(plan.step, c.step);
    EXPECT_EQ(plan.reason.empty(), c.step == LogFolderStep::use) << plan.reason;
  }
  EXPECT_EQ(plan_log_folder(nullptr, false, true, *trusted).step, LogFolderStep::create);
}

// Which object is at `path` itself, a link not followed; nothing when none.
std::optional<win::FileId> object_at(const std::filesystem::path& path) {
  win::UniqueFile handle(CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                     FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!handle) return std::nullopt;
  auto id = win::file_id(handle.get());
  return id ? std::optional<win::FileId>(*id) : std::nullopt;
}

// A client reads a history only from a folder the helper, finding it as it
// is, writes in: the client's verdict and what the helper then does with
// the same folder agree, with and without the development switch. (Under
// Wine every real folder reads as changeable by others; a folder only
// administrators control, and one whose descriptor cannot be read, are
// judged on built descriptors elsewhere.)
TEST(LogFolderTest, TheHelperAndItsClientsAgreeOnEachFolder) {
  enum class Before { nothing, file, folder };
  struct Case {
    Before before;
    bool development;
    LogFolderCheck::State client;
  };
  const Case cases[] = {
      {Before::nothing, false, LogFolderCheck::State::missing},
      {Before::nothing, true, LogFolderCheck::State::missing},
      {Before::file, false, LogFolderCheck::State::untrusted},
      {Before::file, true, LogFolderCheck::State::untrusted},
      {Before::folder, false, LogFolderCheck::State::untrusted},  // the helper moves it aside
      {Before::folder, true, LogFolderCheck::State::trusted},     // the helper re-secures it in place
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.before)) + (c.development ? " with the switch" : ""));
    testing::TempDir dir;
    testing::ScopedEnv switch_(L"ZEL_HELPER_DEV", c.development ? L"1" : nullptr);
    const std::filesystem::path folder = dir / L"tag";
    if (c.before == Before::file) write_file(folder, "planted");
    if (c.before == Before::folder) std::filesystem::create_directories(folder);

    const LogFolderCheck client = check_log_folder(folder, c.development);
    const std::optional<win::FileId> was = object_at(folder);
    const DWORD was_kind = GetFileAttributesW(folder.c_str()) & FILE_ATTRIBUTE_DIRECTORY;
    const auto helper = prepare_log_folder(folder);
    ASSERT_TRUE(helper.ok()) << helper.error().long_form();
    // Compared by kind too: the Unix side under Wine may give a new folder
    // the number of the file it replaced.
    const bool in_place = was.has_value() && object_at(folder) == was &&
                          (GetFileAttributesW(folder.c_str()) & FILE_ATTRIBUTE_DIRECTORY) == was_kind;

    EXPECT_EQ(client.state, c.client) << client.reason;
    EXPECT_EQ(client.state == LogFolderCheck::State::missing, !was.has_value());
    EXPECT_EQ(client.state == LogFolderCheck::State::trusted, in_place) << client.reason;
  }
}

std::vector<std::string>& reported_failures() {
  static std::vector<std::string> reports;
  return reports;
}
void record_failure(std::string_view detail) { reported_failures().emplace_back(detail); }

// A user who made the folder first and holds it open without delete sharing
// keeps it from being moved aside: nothing is written in it, and the failure
// (the folder, the OS error) goes to the failure reporter (the Application
// log). Once the user lets go, the next entry moves it aside and says how
// many were lost.
TEST(LogFolderTest, AFolderThatCannotBeMovedAsideGetsNoEntryAndIsReported) {
  testing::TempDir dir;
  const ReleasesHelperLog release;
  testing::ScopedEnv program_data(L"ProgramData", dir.path().c_str());
  testing::ScopedEnv switch_(L"ZEL_HELPER_DEV", nullptr);
  const auto folder = dir / L"tag";
  std::filesystem::create_directories(folder);
  win::UniqueFile holder(CreateFileW(folder.c_str(), FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                     OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  ASSERT_TRUE(holder) << GetLastError();
  reported_failures().clear();
  set_log_failure_reporter(&record_failure);
  log_line_in("tag", "lost");
  EXPECT_FALSE(std::filesystem::exists(folder / L"tun-helper.log"));
  holder.reset();
  log_line_in("tag", "kept");
  set_log_failure_reporter(nullptr);

  const std::string text = win::to_utf8(folder.native());
  ASSERT_EQ(reported_failures().size(), 1u);
  EXPECT_EQ(reported_failures()[0].rfind(text + "\\tun-helper.log: log-folder: cannot open " + text + ": ", 0), 0u)
      << reported_failures()[0];
  EXPECT_NE(reported_failures()[0].find("(os error 32)"), std::string::npos) << reported_failures()[0];
  const std::string log = read_file(folder / L"tun-helper.log");
  EXPECT_EQ(log.find("lost"), std::string::npos) << log;
  EXPECT_NE(log.find("] log-folder: moved aside " + text + " to " + text + ".untrusted-"), std::string::npos) << log;
  EXPECT_NE(log.find("] log: 1 entries could not be written (log-folder: cannot open " + text + ": "),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("] kept\n"), std::string::npos) << log;
}

// A log file that is a hard link to a file elsewhere is not the log's own:
// that name is removed and the log starts afresh; the other file is neither
// written nor cut (it is larger than the bound), nor copied into the log.
TEST(LogFolderTest, AHardLinkedLogFileIsNeverWrittenThrough) {
  testing::TempDir dir;
  const ReleasesHelperLog release;
  testing::ScopedEnv program_data(L"ProgramData", dir.path().c_str());
  testing::ScopedEnv dev(L"ZEL_HELPER_DEV", L"1");  // kept in place, as in development
  std::filesystem::create_directories(dir / L"tag");
  std::string secret;
  while (secret.size() <= LOG_FILE_LIMIT) secret += "a line of someone else's file\n";
  write_file(dir / L"elsewhere.txt", secret);
  ASSERT_TRUE(CreateHardLinkW((dir / L"tag" / L"tun-helper.log").c_str(), (dir / L"elsewhere.txt").c_str(), nullptr));
  log_line_in("tag", "fresh");
  EXPECT_EQ(read_file(dir / L"elsewhere.txt"), secret);
  const std::string log = read_file(dir / L"tag" / L"tun-helper.log");
  EXPECT_NE(log.find("] fresh\n"), std::string::npos) << log.substr(0, 200);
  EXPECT_EQ(log.find("someone else's"), std::string::npos);
  // Nor carried into the history: over the bound, a link taken for the log
  // would be renamed there by the trim, leaving the log itself clean.
  for (const wchar_t* history : {L"tun-helper.1.log", L"tun-helper.2.log"}) {
    EXPECT_EQ(read_file(dir / L"tag" / history).find("someone else's"), std::string::npos) << win::to_utf8(history);
  }
}

}  // namespace
}  // namespace zel
