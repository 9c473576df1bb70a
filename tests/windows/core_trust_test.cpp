// The core's trust check: descriptors judged in memory (Wine keeps no real
// file ACLs), and the location and file tests against real files and links.
#include <gtest/gtest.h>
#include <windows.h>

#include <sddl.h>

#include <utility>

#include "client/doctor_win.h"
#include "common/win/handle_win.h"
#include "common/win/text_win.h"
#include "core/core_location_win.h"
#include "process_util_win.h"
#include "scoped_env_win.h"
#include "temp_dir_win.h"
#include "trust/descriptor_trust_win.h"

namespace zel {
namespace {

constexpr const char* kWriteAce = "存在非管理员主体的写/改/删权限 ACE (mask=0x";

std::optional<std::string> judge_sddl(const std::wstring& sddl) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  EXPECT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr))
      << win::to_utf8(sddl);
  win::UniqueLocal<PSECURITY_DESCRIPTOR> owned(descriptor);
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted);
  PSID owner = nullptr;
  GetSecurityDescriptorOwner(descriptor, &owner, &defaulted);
  auto trusted = TrustedPrincipals::build();
  EXPECT_TRUE(trusted.ok());
  return judge_security(present ? dacl : nullptr, owner, *trusted);
}

TEST(CoreTrustTest, JudgesDescriptors) {
  const std::pair<const wchar_t*, std::optional<std::string>> cases[] = {
      {L"O:SYD:(A;;FA;;;SY)(A;;FA;;;BA)", std::nullopt},
      {L"O:BAD:(A;;FA;;;SY)(A;;0x2;;;BU)", std::string(kWriteAce) + "00000002)"},
      {L"O:SYD:(A;;0x1200a9;;;AU)", std::nullopt},
      {L"O:SYD:(A;;0x1301bf;;;AU)", std::string(kWriteAce) + "001301bf)"},
      {L"O:SYD:(A;OICIIO;GA;;;CO)", std::string(kWriteAce) + "10000000)"},
      {L"O:SYD:(D;;FA;;;WD)(A;;FA;;;SY)", std::nullopt},
      {L"O:SYD:(A;;0x100;;;WD)(A;;0x10000;;;BU)", std::string(kWriteAce) + "00000100)"},  // the first one wins
      {L"O:SYD:(A;;FA;;;S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464)", std::nullopt},
      {L"O:SY", std::string("DACL 为空（等于所有人完全控制）")},
      {L"O:SYD:", std::nullopt},  // present but empty: grants nothing
      // An owner outside the trusted three may rewrite the DACL.
      {L"O:BUD:(A;;FA;;;SY)",
       std::string("所有者不是 SYSTEM/Administrators/TrustedInstaller（所有者可随意改写 DACL）")},
      {L"O:S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464D:(A;;FA;;;SY)", std::nullopt},
      // A write-like ACE is reported before the owner.
      {L"O:BUD:(A;;0x40000;;;WD)", std::string(kWriteAce) + "00040000)"},
  };
  for (const auto& [sddl, expected] : cases) EXPECT_EQ(judge_sddl(sddl), expected) << win::to_utf8(sddl);
}

// Allow ACEs of the callback and object kinds grant access too.
// tarn-start and the doctor decide on the same judgement of a core alike:
// the doctor fails the core exactly when tarn-start refuses it, for the
// same reason.
TEST(CoreTrustTest, TheHelperAndTheDoctorAgreeOnTheCore) {
  const std::filesystem::path core = L"D:\\apps\\tools\\nb-core.exe";
  const std::filesystem::path folder = core.parent_path();
  struct Case {
    const char* name;
    CoreTrust verdicts;
    const char* reason;  // nullptr: trusted
  };
  const Case cases[] = {
      {"trusted", {std::nullopt, folder, std::nullopt, std::nullopt}, nullptr},
      {"the file", {Error("file detail"), folder, std::nullopt, std::nullopt}, "file detail"},
      {"its folder", {std::nullopt, folder, Error("folder detail"), std::nullopt}, "folder detail"},
      {"a folder above",
       {std::nullopt, folder, std::nullopt, trust::FolderRefusal{L"D:\\apps", Error("chain detail")}},
       "chain detail"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Status helper = core_refusal(core, c.verdicts);
    const std::string path = win::to_utf8(core.native());
    const Finding doctor = check_core(CoreFacts{path, false, true, true, core_path_verdicts(path, c.verdicts)});
    EXPECT_EQ(helper.ok(), c.reason == nullptr);
    EXPECT_EQ(doctor.verdict == Verdict::ok, c.reason == nullptr) << doctor.detail;
    if (c.reason != nullptr && !helper.ok()) {
      EXPECT_NE(helper.error().message().find(c.reason), std::string::npos) << helper.error().message();
      EXPECT_NE(doctor.detail.find(c.reason), std::string::npos) << doctor.detail;
    }
  }
}

TEST(CoreTrustTest, JudgesEveryAllowAceKind) {
  BYTE users[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof users;
  ASSERT_TRUE(CreateWellKnownSid(WinBuiltinUsersSid, nullptr, users, &size));
  auto trusted = TrustedPrincipals::build();
  ASSERT_TRUE(trusted.ok());
  const GUID object_type = {0x12345678, 0x1234, 0x1234, {1, 2, 3, 4, 5, 6, 7, 8}};

  alignas(DWORD) BYTE buffer[512];
  auto* acl = reinterpret_cast<PACL>(buffer);

  ASSERT_TRUE(InitializeAcl(acl, sizeof buffer, ACL_REVISION));
  ASSERT_TRUE(AddAccessAllowedAce(acl, ACL_REVISION, FILE_WRITE_DATA, users));
  void* ace = nullptr;
  ASSERT_TRUE(GetAce(acl, 0, &ace));
  static_cast<ACE_HEADER*>(ace)->AceType = ACCESS_ALLOWED_CALLBACK_ACE_TYPE;  // same layout
  EXPECT_EQ(judge_security(acl, nullptr, *trusted), std::string(kWriteAce) + "00000002)");

  // Object ACEs, laid out by hand (Wine lacks AddAccessAllowedObjectAce): the
  // SID follows the GUIDs that the flags announce.
  auto object_ace_acl = [&](BYTE type, DWORD flags) {
    std::vector<BYTE> bytes(sizeof(ACE_HEADER) + 2 * sizeof(DWORD));
    for (DWORD bit : {DWORD{ACE_OBJECT_TYPE_PRESENT}, DWORD{ACE_INHERITED_OBJECT_TYPE_PRESENT}}) {
      if (flags & bit) {
        const BYTE* guid = reinterpret_cast<const BYTE*>(&object_type);
        bytes.insert(bytes.end(), guid, guid + sizeof(GUID));
      }
    }
    bytes.insert(bytes.end(), users, users + GetLengthSid(users));
    auto* header = reinterpret_cast<ACE_HEADER*>(bytes.data());
    header->AceType = type;
    header->AceSize = static_cast<WORD>(bytes.size());
    reinterpret_cast<DWORD*>(bytes.data() + sizeof(ACE_HEADER))[0] = DELETE;
    reinterpret_cast<DWORD*>(bytes.data() + sizeof(ACE_HEADER))[1] = flags;
    EXPECT_TRUE(InitializeAcl(acl, sizeof buffer, ACL_REVISION_DS));
    EXPECT_TRUE(AddAce(acl, ACL_REVISION_DS, MAXDWORD, bytes.data(), static_cast<DWORD>(bytes.size())));
    return acl;
  };
  for (BYTE type : {BYTE{ACCESS_ALLOWED_OBJECT_ACE_TYPE}, BYTE{ACCESS_ALLOWED_CALLBACK_OBJECT_ACE_TYPE}}) {
    for (DWORD flags : {DWORD{0}, DWORD{ACE_OBJECT_TYPE_PRESENT},
                        DWORD{ACE_OBJECT_TYPE_PRESENT | ACE_INHERITED_OBJECT_TYPE_PRESENT}}) {
      EXPECT_EQ(judge_security(object_ace_acl(type, flags), nullptr, *trusted), std::string(kWriteAce) + "00010000)")
          << int{type} << " " << flags;
    }
  }
  // A deny object ACE is still not counted.
  EXPECT_EQ(judge_security(object_ace_acl(ACCESS_DENIED_OBJECT_ACE_TYPE, ACE_OBJECT_TYPE_PRESENT), nullptr, *trusted),
            std::nullopt);
}

class CoreLocationTest : public ::testing::Test {
 protected:
  // Whatever a case sets, the variables are back as they were afterwards.
  testing::ScopedEnv core_env_{L"ZEL_NB_CORE", nullptr};
  testing::ScopedEnv dev_env_{L"ZEL_HELPER_DEV", nullptr};
  static std::filesystem::path links() { return testing::links_folder(); }
  testing::TempDir dir_;
};

// The file first, then the folder it really is in: found from the open
// file, so a link's target folder is judged, not the link's.
TEST_F(CoreLocationTest, ChecksTheFileBeforeItsFolder) {
  const auto folder = dir_ / L"core folder";
  std::filesystem::create_directory(folder);
  const auto core = folder / L"nb-core.exe";
  testing::write_file(core, "MZ");
  auto file = check_core_file(core);
  ASSERT_TRUE(file.ok()) << file.error().message();
  auto id_of = [](const std::filesystem::path& path) {
    win::UniqueFile handle(CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    return *win::file_id(handle.get());
  };
  auto only = [](win::FileId refused) {
    return [refused](HANDLE object) -> std::optional<Error> {
      if (*win::file_id(object) == refused) return Error("detail");
      return std::nullopt;
    };
  };
  auto final = final_path(file->get());
  ASSERT_TRUE(final.ok()) << final.error().message();
  auto refused_file =
      check_core_acls(L"C:\\as located\\nb-core.exe", file->get(), *final, only(*win::file_id(file->get())));
  ASSERT_FALSE(refused_file.ok());
  EXPECT_EQ(refused_file.error().message(),
            "核心二进制可被非管理员篡改，拒绝以 SYSTEM 启动: C:\\as located\\nb-core.exe （detail）");
  auto refused_folder = check_core_acls(core, file->get(), *final, only(id_of(folder)));
  ASSERT_FALSE(refused_folder.ok());
  EXPECT_EQ(refused_folder.error().message(),
            "核心所在目录可被非管理员写入（可篡改），拒绝: " + win::to_utf8(folder.native()) + " （detail）");
  // File and folder pass: the folders above are judged next, from the
  // volume's root, which under Wine its owner (the Wine user) may rename.
  auto refused_chain = check_core_acls(core, file->get(), *final, only(id_of(dir_.path())));
  ASSERT_FALSE(refused_chain.ok());
  EXPECT_EQ(refused_chain.error().message(),
            "核心路径上的目录可被非管理员改名或替换，拒绝: " + win::to_utf8(final->root_path().native()) +
                " （存在非管理员主体的改名/删除/改权限 ACE (mask=0x001f01ff)）");
}

// Reached through a folder link, the core's folder as judged is its target:
// a refusal names the folder the file is really in, never the link's.
TEST_F(CoreLocationTest, ACoreThroughAFolderLinkIsJudgedInItsTargetFolder) {
  ASSERT_NE(_wgetenv(L"ZEL_TEST_LINKS"), nullptr) << "run through ctest, which prepares the links";
  const std::wstring name = L"core-" + std::to_wstring(GetCurrentProcessId()) + L".exe";
  const auto real = links() / L"folder" / name;
  testing::write_file(real, "MZ");
  struct Remove {
    std::filesystem::path path;
    ~Remove() { DeleteFileW(path.c_str()); }
  } const remove{real};
  const auto located = links() / L"link-to-folder" / name;
  auto file = check_core_file(located);
  ASSERT_TRUE(file.ok()) << file.error().message();
  auto final = final_path(file->get());
  ASSERT_TRUE(final.ok()) << final.error().message();
  EXPECT_EQ(final->parent_path().filename(), std::filesystem::path(L"folder"));
  // Every folder refused: the first judged after the file is the folder.
  auto refused = check_core_acls(located, file->get(), *final, [first = true](HANDLE) mutable -> std::optional<Error> {
    if (std::exchange(first, false)) return std::nullopt;  // the file passes
    return Error("detail");
  });
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "核心所在目录可被非管理员写入（可篡改），拒绝: " +
                                           win::to_utf8(final->parent_path().native()) + " （detail）");
}

// A descriptor that cannot be read gives the one fixed detail, whichever call
// read it; the call that failed stays in the error for the log.
TEST_F(CoreLocationTest, AnUnreadableDescriptorGivesTheFixedDetail) {
  const auto core = dir_ / L"nb-core.exe";
  testing::write_file(core, "MZ");
  // Without READ_CONTROL the descriptor cannot be read through the handle.
  win::UniqueFile attributes_only(
      CreateFileW(core.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(attributes_only.valid());
  auto by_handle = check_handle_acl(attributes_only.get());
  ASSERT_TRUE(by_handle.has_value());
  EXPECT_EQ(by_handle->message(), "GetNamedSecurityInfo 失败 rc=5");
  EXPECT_EQ(by_handle->call(), "GetSecurityInfo");
  EXPECT_EQ(by_handle->os_code(), 5u);

  auto by_name = check_path_acl(dir_ / L"absent.exe");
  ASSERT_TRUE(by_name.has_value());
  EXPECT_EQ(by_name->message(), "GetNamedSecurityInfo 失败 rc=2");
  EXPECT_EQ(by_name->call(), "GetNamedSecurityInfoW");

  // As the launch answers it: inside the file's refusal.
  auto file = check_core_file(core);
  ASSERT_TRUE(file.ok());
  auto refused = check_core_acls(core, attributes_only.get(), *final_path(file->get()));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "核心二进制可被非管理员篡改，拒绝以 SYSTEM 启动: " +
                                           win::to_utf8(core.native()) + " （GetNamedSecurityInfo 失败 rc=5）");
  EXPECT_EQ(refused.error().call(), "GetSecurityInfo");
}

// A core another program holds open for writing is there, but changing.
TEST_F(CoreLocationTest, ACoreHeldOpenForWritingIsBeingChanged) {
  const auto core = dir_ / L"nb-core.exe";
  testing::write_file(core, "MZ");
  win::UniqueFile writer(
      CreateFileW(core.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(writer.valid());
  auto refused = check_core_file(core);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "nb-core is being changed by another program: " + win::to_utf8(core.native()));
  EXPECT_EQ(refused.error().os_code(), static_cast<std::uint32_t>(ERROR_SHARING_VIOLATION));
  writer.reset();
  EXPECT_TRUE(check_core_file(core).ok());
}

// While the launch holds the checked file, nobody writes, renames or
// deletes it.
TEST_F(CoreLocationTest, TheCheckedFileStaysAsItIsWhileHeld) {
  const auto core = dir_ / L"nb-core.exe";
  testing::write_file(core, "MZ");
  auto file = check_core_file(core);
  ASSERT_TRUE(file.ok()) << file.error().message();
  auto open_for_writing = [&] {
    return win::UniqueFile(CreateFileW(core.c_str(), GENERIC_WRITE,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                       0, nullptr));
  };
  EXPECT_FALSE(open_for_writing().valid());
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  EXPECT_FALSE(MoveFileExW(core.c_str(), (dir_ / L"moved.exe").c_str(), 0));
  EXPECT_FALSE(DeleteFileW(core.c_str()));
  file->reset();
  EXPECT_TRUE(open_for_writing().valid());
  EXPECT_TRUE(MoveFileExW(core.c_str(), (dir_ / L"moved.exe").c_str(), 0));
}

TEST_F(CoreLocationTest, LocatesTheCore) {
  SetEnvironmentVariableW(L"ZEL_NB_CORE", L"");
  auto by_default = locate_core();
  ASSERT_TRUE(by_default.ok());
  EXPECT_EQ(*by_default, testing::bin_folder() / L"nb-core.exe");
  SetEnvironmentVariableW(L"ZEL_NB_CORE", L"D:\\cores\\my core.exe");
  EXPECT_EQ(locate_core()->native(), L"D:\\cores\\my core.exe");
}

TEST(CorePathTest, OnlyPlainWin32PathsAreLaunched) {
  const std::pair<const wchar_t*, bool> cases[] = {
      {L"C:\\Program Files\\Zel\\nb-core.exe", true},
      {L"\\\\host\\share\\zel\\nb-core.exe", true},
      {L"C:\\core.\\nb-core.exe", false},  // Win32 reads C:\core\nb-core.exe
      {L"C:\\core \\nb-core.exe", false},
      {L"C:\\core\\nb-core.exe.", false},
      {L"C:\\core\\..\\nb-core.exe", false},
      {L"C:\\core\\.\\nb-core.exe", false},
      {L"C:/core/nb-core.exe", false},
  };
  for (const auto& [path, plain] : cases) EXPECT_EQ(is_plain_win32_path(path), plain) << win::to_utf8(path);
}

TEST_F(CoreLocationTest, AcceptsOnlyRegularFiles) {
  ASSERT_NE(_wgetenv(L"ZEL_TEST_LINKS"), nullptr) << "run through ctest, which prepares the links";
  const std::pair<std::filesystem::path, bool> cases[] = {
      {links() / L"target.exe", true},
      {links() / L"link-to-file.exe", true},
      {links() / L"link-to-missing.exe", false},
      {links() / L"link-to-folder", false},
      {links() / L"folder", false},
      {links() / L"absent.exe", false},
  };
  for (const auto& [path, regular] : cases) {
    const auto status = check_core_file(path);
    EXPECT_EQ(status.ok(), regular) << path;
    if (!regular && !status.ok()) {
      EXPECT_EQ(status.error().message(), "nb-core not found or not a file: " + win::to_utf8(path.native()));
    }
  }
}

TEST_F(CoreLocationTest, DevSwitchSkipsOnlyTheAclChecksAndOnlyForOne) {
  const auto core = dir_ / L"nb-core.exe";
  testing::write_file(core, "MZ");
  SetEnvironmentVariableW(L"ZEL_NB_CORE", core.c_str());

  // Under Wine every file grants its owner, the Wine user, full access.
  auto refused = vet_core();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "核心二进制可被非管理员篡改，拒绝以 SYSTEM 启动: " +
                                           win::to_utf8(core.native()) + " （" + kWriteAce + "001f01ff)）");
  for (const wchar_t* value : {L"true", L"01", L"1 "}) {
    SetEnvironmentVariableW(L"ZEL_HELPER_DEV", value);
    EXPECT_FALSE(vet_core().ok()) << win::to_utf8(value);
  }
  SetEnvironmentVariableW(L"ZEL_HELPER_DEV", L"1");
  auto accepted = vet_core();
  ASSERT_TRUE(accepted.ok()) << accepted.error().message();
  EXPECT_EQ(accepted->path, core);

  // The file test still runs.
  SetEnvironmentVariableW(L"ZEL_NB_CORE", dir_.path().c_str());
  auto folder = vet_core();
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error().message(), "nb-core not found or not a file: " + win::to_utf8(dir_.path().native()));
}

}  // namespace
}  // namespace zel
