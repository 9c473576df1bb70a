// The IPv6 guard against the simulated filtering engine: the installed set
// field by field, every failure path, verification, and a killed holder.
#include <gtest/gtest.h>

#include <regex>

#include "common/win/text_win.h"
#include "fake_wfp_view_win.h"
#include "guard/ipv6_guard_win.h"
#include "process_util_win.h"
#include "scoped_env_win.h"
#include "temp_dir_win.h"

namespace zel {
namespace {

using testing::read_file;
using testing::write_file;

constexpr const char* kLayerV6 = "{4a72393b-319f-44bc-84c3-ba54dcb3b6b4}";
constexpr const char* kAppIdField = "{d78e1e87-8644-4ea5-9437-d809ecefc971}";
constexpr const char* kRemoteAddressField = "{b235ae9a-1d64-49b8-a44c-5ff3d9095045}";

class Ipv6GuardTest : public ::testing::Test {
 protected:
  // The engine is asked for the application id of a real file, and a missing one fails with
  // core-app-id error 0x2, so the core must exist before a test installs the guard.
  void SetUp() override { write_file(core_, "MZ"); }
  // Each call reads the engine's folder again, so a view is a snapshot: take a new one after each
  // install, release or tampering.
  testing::WfpView view() const { return testing::read_wfp_view(engine_.path()); }
  std::string log() const { return read_file(data_ / L"nimbrook" / L"tun-helper.log"); }
  // The ids listed by the last "ipv6-guard: released" entry, or -1 without one.
  int released_count() const {
    const std::string text = log();
    const auto at = text.rfind("ipv6-guard: released filters=[");
    if (at == std::string::npos) return -1;
    // 30 is the length of the searched text, so the two must change together. An entry ending "[7,
    // 9]" gives "7, 9", whose one comma means two ids.
    const std::string list = text.substr(at + 30, text.find(']', at) - at - 30);
    // An empty list has no comma either and would otherwise be counted as one id.
    if (list.empty()) return 0;
    return static_cast<int>(std::count(list.begin(), list.end(), ',')) + 1;
  }

  // The folders come before the members built from their paths: members are initialised in
  // declaration order and destroyed in reverse, so both folders outlive the environment settings
  // that point at them.
  testing::TempDir engine_;
  testing::TempDir data_;
  std::filesystem::path core_ = data_ / L"nb-core.exe";
  testing::ScopedEnv engine_dir_{L"ZEL_FAKE_WFP_DIR", engine_.path().c_str()};
  testing::ScopedEnv program_data_{L"ProgramData", data_.path().c_str()};
};

// Writes ids just as the log does, so that whole entries can be compared: 7 and 9 give "[7, 9]",
// and no ids give "[]".
std::string ids_text(const std::vector<UINT64>& ids) {
  std::string text = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) text += (i ? ", " : "") + std::to_string(ids[i]);
  return text + "]";
}

TEST_F(Ipv6GuardTest, InstallsTheSpecifiedSessionSublayerAndFilters) {
  auto guard = install_guard(core_);
  ASSERT_TRUE(guard.ok()) << guard.error().message();
  // An assertion rather than an expectation, because the loop below indexes filter_ids up to 5.
  ASSERT_EQ(guard->filter_ids.size(), 6u);
  const testing::WfpView installed = view();

  const auto sessions = installed.of_kind("session");
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].get("name"), "ZEL TUN IPv6 guard");
  // Flag 1 is FWPM_SESSION_FLAG_DYNAMIC: the engine drops the session's objects when the session
  // ends, which the killed-holder test relies on.
  EXPECT_EQ(sessions[0].get("flags"), "1");
  EXPECT_EQ(sessions[0].get("txnWait"), "2000");

  const auto sublayers = installed.of_kind("sublayer");
  ASSERT_EQ(sublayers.size(), 1u);
  EXPECT_EQ(sublayers[0].get("name"), "ZEL TUN IPv6 guard");
  EXPECT_EQ(sublayers[0].get("flags"), "0");
  EXPECT_EQ(sublayers[0].get("weight"), "65520");

  struct Expected {
    const char* weight;
    const char* action;
    const char* field;
    const char* type;
    const char* value;  // nullptr: the core's application id
  };
  // The rows stand in the order the filters are added, which is also the order of filter_ids.
  // Within the sublayer a higher weight is considered first, so the permits (4098, or 0x1002) at
  // 300 and 200 win over the unconditional block (4097, or 0x1001) at 100. An address value is 16
  // address bytes and then the prefix length in hex: the one starting fe80 ends in 0a, a /10.
  const Expected table[] = {
      {"300", "4098", kAppIdField, "12", nullptr},
      {"200", "4098", kRemoteAddressField, "257", "0000000000000000000000000000000180"},
      {"200", "4098", kRemoteAddressField, "257", "fe8000000000000000000000000000000a"},
      {"200", "4098", kRemoteAddressField, "257", "fc00000000000000000000000000000007"},
      {"200", "4098", kRemoteAddressField, "257",
       "ff000000000000000000000000000000"
       "08"},
      {"100", "4097", nullptr, nullptr, nullptr},
  };
  const auto filters = installed.of_kind("filter");
  ASSERT_EQ(filters.size(), 6u);
  for (std::size_t i = 0; i < 6; ++i) {
    const testing::WfpObject& f = filters[i];
    SCOPED_TRACE("filter " + std::to_string(i + 1));
    EXPECT_EQ(f.get("id"), std::to_string(guard->filter_ids[i]));
    EXPECT_EQ(f.get("name"), "ZEL TUN IPv6 guard");
    EXPECT_EQ(f.get("flags"), "0");
    EXPECT_EQ(f.get("layer"), kLayerV6);
    // Compared with the key in the same view, as no fixed key is expected; a filter under another
    // sublayer would not be weighed with the rest of the set.
    EXPECT_EQ(f.get("sublayer"), sublayers[0].get("key"));
    EXPECT_EQ(f.get("weightType"), "4");  // FWP_UINT64
    EXPECT_EQ(f.get("weight"), table[i].weight);
    EXPECT_EQ(f.get("action"), table[i].action);
    // A row without a field is the filter that matches whatever the others left, so there is no
    // condition to compare.
    if (table[i].field == nullptr) {
      EXPECT_EQ(f.get("conditions"), "0");
      continue;
    }
    EXPECT_EQ(f.get("conditions"), "1");
    EXPECT_EQ(f.get("field"), table[i].field);
    EXPECT_EQ(f.get("match"), "0");  // FWP_MATCH_EQUAL
    EXPECT_EQ(f.get("type"), table[i].type);
    if (table[i].value != nullptr) {
      EXPECT_EQ(f.get("value"), table[i].value);
    } else {
      // The engine's id for the core: its device path in UTF-16 with the NUL.
      EXPECT_EQ(f.get("value"), testing::app_id_value(testing::expected_app_id(core_)));
    }
  }
  EXPECT_EQ(installed.allocations, 0u);  // the app id, every copy and the census were freed
  // The simulated engine holds nobody else's filters here, so an entry about a conflict would mean
  // the guard had taken its own filters for foreign ones.
  EXPECT_EQ(log().find("ipv6-guard: conflict"), std::string::npos) << log();
  EXPECT_NE(log().find("] ipv6-guard: installed mode=dynamic scope=external-ipv6 core=" + win::to_utf8(core_.native()) +
                       " localExceptions=loopback,link-local,ULA,multicast filters=" + ids_text(guard->filter_ids) +
                       " app_id=" + win::to_utf8(testing::expected_app_id(core_)) + "\n"),
            std::string::npos)
      << log();

  // The ids are copied to text first, because the guard is moved into release_guard and cannot be
  // read afterwards.
  const std::string ids = ids_text(guard->filter_ids);
  release_guard(std::move(guard).value());
  EXPECT_TRUE(view().objects.empty());
  EXPECT_NE(log().find("] ipv6-guard: released filters=" + ids + " closeStatus=0x00000000\n"), std::string::npos);
}

// The UUID is filled in and usable, but the status is not RPC_S_OK; an install that took every
// nonzero status for a failure would refuse it.
RPC_STATUS local_only_uuid(UUID* uuid) {
  UuidCreate(uuid);
  return RPC_S_UUID_LOCAL_ONLY;
}
// RPC_S_OUT_OF_MEMORY is 14, the number expected in the error text below. The UUID is left
// unwritten.
RPC_STATUS failing_uuid(UUID*) { return RPC_S_OUT_OF_MEMORY; }

TEST_F(Ipv6GuardTest, AcceptsALocalOnlyUuid) {
  auto guard = install_guard_with(core_, &local_only_uuid);
  EXPECT_TRUE(guard.ok());
}

TEST_F(Ipv6GuardTest, EveryFailedStepReleasesEverything) {
  struct Case {
    std::string fault;  // faults.txt line, or "" for none
    RPC_STATUS (*uuid)(UUID*);
    bool missing_core;
    std::string error;
    int released;  // ids in the release entry; -1: no release entry
  };
  // The cases follow the order of the install steps. A fault names a function, which call of it
  // fails, and the code. The release entry lists the filters added so far: failing the fourth
  // FwpmFilterAdd0 leaves 3 ids, while a failed commit or verification comes after all 6. If the
  // engine never opened, there is nothing to release and no entry.
  const Case cases[] = {
      {"FwpmEngineOpen0 1 0x80320012", &UuidCreate, false, "engine-open: WFP error=0x80320012", -1},
      {"FwpmTransactionBegin0 1 0x8032000e", &UuidCreate, false, "transaction-begin: WFP error=0x8032000e", 0},
      {"", &failing_uuid, false, "ipv6-guard UUID failed: 14", 0},
      {"FwpmSubLayerAdd0 1 0x80320009", &UuidCreate, false, "sublayer-add: WFP error=0x80320009", 0},
      {"", &UuidCreate, true, "core-app-id: WFP error=0x00000002", 0},
      {"FwpmFilterAdd0 1 0x80320027", &UuidCreate, false, "filter-add: WFP error=0x80320027", 0},
      {"FwpmFilterAdd0 2 0x80320027", &UuidCreate, false, "filter-add: WFP error=0x80320027", 1},
      {"FwpmFilterAdd0 3 0x80320027", &UuidCreate, false, "filter-add: WFP error=0x80320027", 2},
      {"FwpmFilterAdd0 4 0x80320027", &UuidCreate, false, "filter-add: WFP error=0x80320027", 3},
      {"FwpmFilterAdd0 5 0x80320027", &UuidCreate, false, "filter-add: WFP error=0x80320027", 4},
      {"FwpmFilterAdd0 6 0x80320027", &UuidCreate, false, "filter-add: WFP error=0x80320027", 5},
      {"FwpmTransactionCommit0 1 0x8032000f", &UuidCreate, false, "transaction-commit: WFP error=0x8032000f", 6},
      {"FwpmFilterGetById0 4 0x80320003", &UuidCreate, false, "filter-verify: WFP error=0x80320003", 6},
  };
  // The round number makes each script's text differ from the one before, even where the case has
  // no fault line.
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    // A fresh script restarts the engine's call counts.
    write_file(engine_ / L"faults.txt", "# round " + std::to_string(++round) + "\n" + c.fault + "\n");
    // Without this, released_count could find the entry of an earlier case and hide that the
    // present one wrote none.
    DeleteFileW((data_ / L"nimbrook" / L"tun-helper.log").c_str());
    auto guard = install_guard_with(c.missing_core ? data_ / L"absent.exe" : core_, c.uuid);
    ASSERT_FALSE(guard.ok());
    EXPECT_EQ(guard.error().message(), c.error);
    EXPECT_EQ(released_count(), c.released) << log();
    // Looked at after the failed install has returned, with no release call from the test: the
    // install itself must have cleaned up the session, the sublayer, the filters and its
    // allocations.
    const testing::WfpView after = view();
    EXPECT_TRUE(after.objects.empty());
    EXPECT_EQ(after.allocations, 0u);
  }
}

TEST_F(Ipv6GuardTest, VerificationCatchesChanges) {
  struct Case {
    const char* tamper;  // with {id} the id at `position`
    std::size_t position;
    bool changed;  // "filter changed" rather than the engine's not-found
  };
  // Each change hits a filter where it matters: position 0 is the core's permit, turned into a
  // block, and position 5 is the block, turned into a permit. Position 3 is an address permit that
  // would match everything once its condition is gone.
  const Case cases[] = {
      {"delete", 2, false},
      {"disable", 1, true},
      {"action {id} 0x1001", 0, true},
      {"action {id} 0x1002", 5, true},
      {"conditions {id} 0", 3, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tamper);
    auto guard = install_guard(core_);
    ASSERT_TRUE(guard.ok());
    // The untouched guard must pass first, so that the later failure can only come from the
    // tampering.
    ASSERT_TRUE(verify_guard(*guard).ok());
    const UINT64 id = guard->filter_ids[c.position];
    std::string line = c.tamper;
    // Commands without a placeholder get the id at the end: for id 7, "delete" becomes "delete 7"
    // and "action {id} 0x1001" becomes "action 7 0x1001".
    if (line.find("{id}") == std::string::npos) line += " {id}";
    line.replace(line.find("{id}"), 4, std::to_string(id));
    write_file(engine_ / L"tamper.txt", line + "\n");
    const Status verified = verify_guard(*guard);
    ASSERT_FALSE(verified.ok());
    EXPECT_EQ(verified.error().message(),
              c.changed ? "ipv6-guard filter changed id=" + std::to_string(id) : "filter-verify: WFP error=0x80320003");
    release_guard(std::move(guard).value());
  }
  auto guard = install_guard(core_);
  ASSERT_TRUE(guard.ok());
  // Only the guard's own list is shortened; the engine still has all six filters. Checking just
  // the listed ids would pass, so verification must also check how many there are.
  guard->filter_ids.pop_back();
  EXPECT_EQ(verify_guard(*guard).error().message(), "ipv6-guard incomplete filter set");
  EXPECT_EQ(view().allocations, 0u);
}

TEST_F(Ipv6GuardTest, AKilledHolderLeavesNoObjectBehind) {
  // The child gets the same engine folder as this process, so the filters it installs show up in
  // view().
  testing::ChildProcess holder(
      testing::bin_folder() / L"guard_holder.exe", {core_.native()}, data_.path(),
      {{L"ZEL_FAKE_WFP_DIR", engine_.path().native()}, {L"ProgramData", data_.path().native()}});
  ASSERT_TRUE(holder.started());
  // The wait is bounded, so a holder that never installs fails the assertion below instead of
  // hanging the test.
  const ULONGLONG end = GetTickCount64() + 15000;
  while (view().of_kind("filter").size() < 6 && GetTickCount64() < end) Sleep(50);
  ASSERT_EQ(view().of_kind("filter").size(), 6u);
  // A terminated process runs no destructors, so only the end of its session can remove the
  // objects. Termination is asynchronous, hence the wait before looking.
  TerminateProcess(holder.handle(), 1);
  WaitForSingleObject(holder.handle(), 5000);
  EXPECT_TRUE(view().objects.empty());
}

// Another program's filter that overrides the guard is named as the guard
// is installed; a census the engine refuses is said to be unread, and the
// guard stands either way.
TEST_F(Ipv6GuardTest, AFilterThatCanOverrideTheGuardIsNamedOnInstall) {
  testing::ChildProcess holder(testing::bin_folder() / L"guard_holder.exe", {L"--hard-permit"}, data_.path(),
                               {{L"ZEL_FAKE_WFP_DIR", engine_.path().native()}});
  ASSERT_TRUE(holder.started());
  ASSERT_TRUE(
      testing::eventually([&] { return holder.out().find("holding") != std::string::npos || holder.wait(0); }, 15000));
  // The wait above also ends when the holder exits early, so its output is checked again and the
  // exit code reported.
  ASSERT_NE(holder.out().find("holding"), std::string::npos) << "exit code " << holder.wait(0).value_or(0);
  const auto other = view().of_kind("filter");
  ASSERT_EQ(other.size(), 1u);

  auto guard = install_guard(core_);
  ASSERT_TRUE(guard.ok()) << guard.error().message();
  EXPECT_NE(log().find("] ipv6-guard: conflict: filter " + other[0].get("id") +
                       " \"Other VPN permit\" of provider \"Other VPN\" (sublayer weight 65535) permits and clears "
                       "the action right\n"),
            std::string::npos)
      << log();
  release_guard(std::move(guard).value());

  // The enumeration now fails with 0x5. That may cost only the census: the install must still
  // succeed and say that conflicts were not read.
  write_file(engine_ / L"faults.txt", "FwpmFilterCreateEnumHandle0 1 0x5\n");
  guard = install_guard(core_);
  ASSERT_TRUE(guard.ok()) << guard.error().message();
  EXPECT_NE(log().find("] ipv6-guard: conflicts not read: filter-enum: WFP error=0x00000005\n"), std::string::npos)
      << log();
  EXPECT_EQ(view().allocations, 0u);
}

TEST(WfpApiTest, ALibraryOrFunctionThatCannotBeBoundHasItsCode) {
  const std::pair<const wchar_t*, DWORD> cases[] = {
      {L"zel-absent.dll", ERROR_MOD_NOT_FOUND},
      {L"kernel32.dll", ERROR_PROC_NOT_FOUND},
  };
  // The first library cannot be loaded at all; kernel32.dll loads but lacks the filtering
  // functions, so the two failures must keep their separate codes.
  for (const auto& [library, code] : cases) {
    auto bound = wfp::bind_api(library);
    ASSERT_FALSE(bound.ok());
    EXPECT_EQ(bound.error(), code) << win::to_utf8(library);
  }
  EXPECT_TRUE(wfp::api().ok());
}

TEST_F(Ipv6GuardTest, AFwpuclntBesideTheProgramIsNeverLoaded) {
  testing::TempDir program;
  std::filesystem::copy_file(testing::bin_folder() / L"guard_holder.exe", program / L"guard_holder.exe");
  // Windows normally searches the program's own folder early, so a library loaded by bare name
  // would be taken from here.
  std::filesystem::copy_file(testing::bin_folder() / L".." / L"planted" / L"fwpuclnt.dll", program / L"fwpuclnt.dll");
  testing::ChildProcess holder(
      program / L"guard_holder.exe", {core_.native()}, data_.path(),
      {{L"ZEL_FAKE_WFP_DIR", engine_.path().native()}, {L"ProgramData", data_.path().native()}});
  ASSERT_TRUE(holder.started());
  // The system folder's engine serves the guard.
  const ULONGLONG end = GetTickCount64() + 15000;
  while (view().of_kind("filter").size() < 6 && holder.wait(0) == std::nullopt && GetTickCount64() < end) Sleep(50);
  // The guard must also work: a holder that loaded no library at all would pass the check on the
  // folder below.
  EXPECT_EQ(view().of_kind("filter").size(), 6u) << "exit code " << holder.wait(0).value_or(0);
  // A file whose name starts with "loaded-" counts as the planted library's mark. rfind from
  // position 0 matches only at the start, so 0 means the prefix is there.
  for (const auto& entry : std::filesystem::directory_iterator(program.path())) {
    EXPECT_NE(entry.path().filename().native().rfind(L"loaded-", 0), 0u) << entry.path().filename().string();
  }
}

}  // namespace
}  // namespace zel
