// The folders on the way to a program: the judgement on descriptors built
// in memory (Wine reads folder DACLs back from unix modes), the reading on
// real folders and links.
#include <gtest/gtest.h>
#include <windows.h>

#include <sddl.h>

#include "common/win/text_win.h"
#include "folder_reading_win.h"
#include "temp_dir_win.h"
#include "trust/folder_chain_win.h"

namespace zel {
namespace {

using trust::FolderReading;

constexpr wchar_t kInstaller[] = L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";

// "C:\" as Windows sets it up: Authenticated Users may add folders to it,
// and get Modify only on what is made beneath (inherit-only).
const std::wstring kRoot = std::wstring(L"O:") + kInstaller +
                           L"D:PAI(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)(A;OICI;0x1200a9;;;BU)(A;OICIIO;0x1301bf;;;AU)"
                           L"(A;;0x4;;;AU)";
// "C:\Program Files": TrustedInstaller's, CREATOR OWNER inherit-only.
const std::wstring kProgramFiles =
    std::wstring(L"O:") + kInstaller + L"D:PAI(A;;FA;;;" + kInstaller + L")(A;CIIO;GA;;;" + kInstaller +
    L")(A;;0x1301bf;;;SY)(A;OICIIO;GA;;;SY)(A;;0x1301bf;;;BA)(A;OICIIO;GA;;;BA)(A;;0x1200a9;;;BU)"
    L"(A;OICIIO;GXGR;;;BU)(A;OICIIO;GA;;;CO)(A;;0x1200a9;;;AC)(A;OICIIO;GXGR;;;AC)";
// A folder an administrator made under the root: it inherits Modify for
// Authenticated Users, however locked down the folders beneath it are.
const std::wstring kAdminFolderUnderRoot =
    L"O:BAD:AI(A;OICIID;FA;;;BA)(A;OICIID;FA;;;SY)(A;OICIID;0x1200a9;;;BU)(A;ID;0x1301bf;;;AU)"
    L"(A;OICIIOID;SDGXGWGR;;;AU)";
const std::wstring kLockedDown = L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)";

FolderReading folder(const std::wstring& path, const std::wstring& sddl) {
  FolderReading reading = testing::folder_reading(path, sddl);
  EXPECT_NE(reading.descriptor.get(), nullptr) << win::to_utf8(sddl);
  return reading;
}

struct ChainCase {
  const char* name;
  std::vector<std::pair<std::wstring, std::wstring>> chain;  // path, SDDL; root first
  DWORD last_attributes = FILE_ATTRIBUTE_DIRECTORY;
  const wchar_t* refused_folder;  // nullptr: the chain is safe
  const char* detail;
};

TEST(FolderChainTest, JudgesEveryFolderFromTheRootDown) {
  const ChainCase cases[] = {
      {"the root alone", {{L"C:\\", kRoot}}, FILE_ATTRIBUTE_DIRECTORY, nullptr, nullptr},
      {"Program Files",
       {{L"C:\\", kRoot}, {L"C:\\Program Files", kProgramFiles}, {L"C:\\Program Files\\Zel", kLockedDown}},
       FILE_ATTRIBUTE_DIRECTORY,
       nullptr,
       nullptr},
      {"an administrator's folder under the root",
       {{L"C:\\", kRoot}, {L"C:\\zel", kAdminFolderUnderRoot}, {L"C:\\zel\\bin", kLockedDown}},
       FILE_ATTRIBUTE_DIRECTORY,
       L"C:\\zel",
       "存在非管理员主体的改名/删除/改权限 ACE (mask=0x001301bf)"},
      {"a reparse point",
       {{L"C:\\", kRoot}, {L"C:\\Program Files", kProgramFiles}, {L"C:\\Program Files\\Zel", kLockedDown}},
       FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT,
       L"C:\\Program Files\\Zel",
       "目录是重解析点（链接或挂载点）"},
      // Deleting children of the parent renames this one.
      {"a parent that lets users delete its children",
       {{L"C:\\", kRoot}, {L"C:\\tools", L"O:BAD:(A;;FA;;;BA)(A;;0x1200e9;;;BU)"}, {L"C:\\tools\\zel", kLockedDown}},
       FILE_ATTRIBUTE_DIRECTORY,
       L"C:\\tools\\zel",
       "上级目录存在非管理员主体的删除子项权限 ACE (mask=0x001200e9)"},
      {"a parent's inherit-only grant does not count",
       {{L"C:\\", L"O:SYD:(A;;FA;;;SY)(A;OICIIO;GA;;;BU)"}, {L"C:\\zel", kLockedDown}},
       FILE_ATTRIBUTE_DIRECTORY,
       nullptr,
       nullptr},
      // What lets a user add files (but not rename or re-permission) is not this rule's.
      {"write without delete",
       {{L"C:\\", kRoot}, {L"C:\\zel", L"O:BAD:(A;;FA;;;BA)(A;;0x1201bf;;;BU)"}},
       FILE_ATTRIBUTE_DIRECTORY,
       nullptr,
       nullptr},
      {"re-permission",
       {{L"C:\\", kRoot}, {L"C:\\zel", L"O:BAD:(A;;WD;;;WD)"}},
       FILE_ATTRIBUTE_DIRECTORY,
       L"C:\\zel",
       "存在非管理员主体的改名/删除/改权限 ACE (mask=0x00040000)"},
      {"take ownership",
       {{L"C:\\", kRoot}, {L"C:\\zel", L"O:BAD:(A;;WO;;;BU)"}},
       FILE_ATTRIBUTE_DIRECTORY,
       L"C:\\zel",
       "存在非管理员主体的改名/删除/改权限 ACE (mask=0x00080000)"},
      {"generic write",
       {{L"C:\\", kRoot}, {L"C:\\zel", L"O:BAD:(A;;GW;;;BU)"}},
       FILE_ATTRIBUTE_DIRECTORY,
       L"C:\\zel",
       "存在非管理员主体的改名/删除/改权限 ACE (mask=0x40000000)"},
      {"a deny ACE is not consulted",
       {{L"C:\\", kRoot}, {L"C:\\zel", L"O:BAD:(D;;FA;;;WD)(A;;SD;;;BU)"}},
       FILE_ATTRIBUTE_DIRECTORY,
       L"C:\\zel",
       "存在非管理员主体的改名/删除/改权限 ACE (mask=0x00010000)"},
      {"an untrusted owner",
       {{L"C:\\", kRoot}, {L"C:\\zel", L"O:BUD:(A;;FA;;;SY)"}},
       FILE_ATTRIBUTE_DIRECTORY,
       L"C:\\zel",
       "所有者不是 SYSTEM/Administrators/TrustedInstaller（所有者可随意改写 DACL）"},
      {"no DACL",
       {{L"C:\\", kRoot}, {L"C:\\zel", L"O:BA"}},
       FILE_ATTRIBUTE_DIRECTORY,
       L"C:\\zel",
       "DACL 为空（等于所有人完全控制）"},
      {"the root itself",
       {{L"C:\\", L"O:SYD:(A;;FA;;;WD)"}, {L"C:\\zel", kLockedDown}},
       FILE_ATTRIBUTE_DIRECTORY,
       L"C:\\",
       "存在非管理员主体的改名/删除/改权限 ACE (mask=0x001f01ff)"},
  };

  auto trusted = trust::TrustedPrincipals::build();
  ASSERT_TRUE(trusted.ok());
  for (const ChainCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<FolderReading> chain;
    for (const auto& [path, sddl] : c.chain) chain.push_back(folder(path, sddl));
    chain.back().attributes = c.last_attributes;
    const auto refusal = trust::judge_folder_chain(chain, *trusted);
    if (c.refused_folder == nullptr) {
      EXPECT_FALSE(refusal.has_value()) << refusal->reason.message();
    } else {
      ASSERT_TRUE(refusal.has_value());
      EXPECT_EQ(refusal->folder, std::filesystem::path(c.refused_folder));
      EXPECT_EQ(refusal->reason.message(), c.detail);
    }
  }
}

// Each right, granted to Users at each position of the chain: the root, the
// first folder below it, a deeper one. The root cannot be renamed or deleted,
// so DELETE on it alone moves nothing; a parent's FILE_DELETE_CHILD counts
// against the folder below it, the root's too.
TEST(FolderChainTest, EveryRightCountsAtEveryPosition) {
  auto trusted = trust::TrustedPrincipals::build();
  ASSERT_TRUE(trusted.ok());
  const std::wstring paths[] = {L"D:\\", L"D:\\tools", L"D:\\tools\\zel"};
  const char* kSelf = "存在非管理员主体的改名/删除/改权限 ACE (mask=0x";
  const char* kParent = "上级目录存在非管理员主体的删除子项权限 ACE (mask=0x";
  struct Right {
    const wchar_t* sddl;
    const char* hex;
  };
  const Right rights[] = {{L"SD", "00010000"}, {L"WD", "00040000"}, {L"WO", "00080000"},
                          {L"GA", "10000000"}, {L"GW", "40000000"}, {L"0x40", "00000040"}};  // 0x40: FILE_DELETE_CHILD
  for (std::size_t at = 0; at < 3; ++at) {
    for (const Right& right : rights) {
      SCOPED_TRACE(win::to_utf8(paths[at]) + " " + win::to_utf8(right.sddl));
      std::vector<FolderReading> chain;
      for (std::size_t i = 0; i < 3; ++i) {
        chain.push_back(folder(paths[i], i == at ? kLockedDown + L"(A;;" + right.sddl + L";;;BU)" : kLockedDown));
      }
      const auto refusal = trust::judge_folder_chain(chain, *trusted);
      const bool child_right = std::wstring(right.sddl) == L"0x40";
      if ((at == 0 && std::wstring(right.sddl) == L"SD") || (child_right && at == 2)) {
        EXPECT_FALSE(refusal.has_value()) << refusal->reason.message();
        continue;
      }
      ASSERT_TRUE(refusal.has_value());
      EXPECT_EQ(refusal->folder, std::filesystem::path(paths[child_right ? at + 1 : at]));
      EXPECT_EQ(refusal->reason.message(), std::string(child_right ? kParent : kSelf) + right.hex + ")");
    }
  }
  // A data volume formatted with Authenticated Users: Modify on its root.
  std::vector<FolderReading> data_volume;
  data_volume.push_back(folder(L"D:\\", L"O:SYD:(A;;FA;;;SY)(A;;FA;;;BA)(A;;0x1301bf;;;AU)"));
  data_volume.push_back(folder(L"D:\\zel", kLockedDown));
  const auto refusal = trust::judge_folder_chain(data_volume, *trusted);
  EXPECT_FALSE(refusal.has_value()) << refusal->reason.message();
}

// An ACE of a type the judgement does not know counts as granting its mask
// to its SID: the compound type, and a type no Windows defines.
TEST(FolderChainTest, AnUnknownAceTypeGrants) {
  auto trusted = trust::TrustedPrincipals::build();
  ASSERT_TRUE(trusted.ok());
  BYTE users[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof users;
  ASSERT_TRUE(CreateWellKnownSid(WinBuiltinUsersSid, nullptr, users, &size));
  struct Case {
    BYTE type;
    std::size_t sid_offset;  // where the type keeps its SID
  };
  for (const Case& c : {Case{ACCESS_ALLOWED_COMPOUND_ACE_TYPE, 12}, Case{0x42, 8}}) {
    SCOPED_TRACE(int{c.type});
    std::vector<BYTE> ace(c.sid_offset);
    ace.insert(ace.end(), users, users + GetLengthSid(users));
    auto* header = reinterpret_cast<ACE_HEADER*>(ace.data());
    header->AceType = c.type;
    header->AceSize = static_cast<WORD>(ace.size());
    reinterpret_cast<DWORD*>(ace.data() + sizeof(ACE_HEADER))[0] = DELETE;
    alignas(DWORD) BYTE buffer[256];
    auto* acl = reinterpret_cast<PACL>(buffer);
    ASSERT_TRUE(InitializeAcl(acl, sizeof buffer, ACL_REVISION_DS));
    ASSERT_TRUE(AddAce(acl, ACL_REVISION_DS, MAXDWORD, ace.data(), static_cast<DWORD>(ace.size())));

    std::vector<FolderReading> chain;
    chain.push_back(folder(L"C:\\", kLockedDown));
    chain.push_back(folder(L"C:\\zel", L"O:BA"));
    chain.back().dacl = acl;  // the descriptor's owner, this DACL
    const auto refusal = trust::judge_folder_chain(chain, *trusted);
    ASSERT_TRUE(refusal.has_value());
    EXPECT_EQ(refusal->reason.message(), "存在非管理员主体的改名/删除/改权限 ACE (mask=0x00010000)");
    EXPECT_EQ(trust::judge_security(acl, nullptr, *trusted),
              std::optional<std::string>("存在非管理员主体的写/改/删权限 ACE (mask=0x00010000)"));
  }
}

// Each folder is read as itself, from the root down; a link on the way is
// seen as the reparse point it is, and a folder that cannot be opened gives
// the fixed detail with the call that failed beneath.
TEST(FolderChainTest, ReadsEachFolderAsItself) {
  testing::TempDir dir;
  const auto inner = dir / L"a" / L"b";
  std::filesystem::create_directories(inner);
  auto chain = trust::read_folder_chain(inner);
  ASSERT_TRUE(chain.ok()) << chain.error().reason.message();
  ASSERT_GE(chain->size(), 3u);
  EXPECT_EQ(chain->front().path, inner.root_path());
  EXPECT_EQ(chain->back().path, inner);
  EXPECT_EQ((*chain)[chain->size() - 2].path, dir / L"a");
  for (const FolderReading& reading : *chain) {
    EXPECT_TRUE(reading.attributes & FILE_ATTRIBUTE_DIRECTORY) << reading.path;
    EXPECT_NE(reading.dacl, nullptr) << reading.path;
    EXPECT_NE(reading.owner, nullptr) << reading.path;
  }

  ASSERT_NE(_wgetenv(L"ZEL_TEST_LINKS"), nullptr) << "run through ctest, which prepares the links";
  auto linked = trust::read_folder_chain(testing::links_folder() / L"redirect" / L"bin");
  ASSERT_TRUE(linked.ok()) << linked.error().reason.message();
  EXPECT_TRUE(linked->back().attributes & FILE_ATTRIBUTE_REPARSE_POINT);
  EXPECT_FALSE((*linked)[linked->size() - 2].attributes & FILE_ATTRIBUTE_REPARSE_POINT);

  auto missing = trust::read_folder_chain(dir / L"absent" / L"x");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().folder, dir / L"absent");
  EXPECT_EQ(missing.error().reason.message(), "GetNamedSecurityInfo 失败 rc=2");
  EXPECT_EQ(missing.error().reason.call(), "CreateFileW");

  // Under Wine the Wine user owns and may rename every folder, the root too.
  auto refused = trust::check_folder_chain(inner);
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->folder, inner.root_path());
}

}  // namespace
}  // namespace zel
