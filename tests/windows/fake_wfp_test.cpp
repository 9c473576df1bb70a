// The simulated filtering engine itself: it must refuse what the platform
// refuses, with the platform's codes, or a guard that would fail on Windows
// passes every test here.
#include <gtest/gtest.h>
#include <windows.h>

#include <fwpmu.h>

#include <functional>
#include <string>

#include "common/win/text_win.h"
#include "fake_wfp_view_win.h"
#include "process_util_win.h"
#include "scoped_env_win.h"
#include "temp_dir_win.h"

namespace zel {
namespace {

using testing::write_file;

// kDynamic, kReadOnly and kPersistent are all 0x1 because each belongs to a different flags field:
// the session's, the transaction's, and the filter's or sublayer's. The compiler cannot tell one
// from another, so check the field before reusing one.
constexpr UINT32 kDynamic = 0x1;              // FWPM_SESSION_FLAG_DYNAMIC
constexpr UINT32 kReadOnly = 0x1;             // FWPM_TXN_READ_ONLY
constexpr UINT32 kPersistent = 0x1;           // FWPM_FILTER_FLAG_PERSISTENT, FWPM_SUBLAYER_FLAG_PERSISTENT
constexpr UINT32 kBootTime = 0x2;             // FWPM_FILTER_FLAG_BOOTTIME
constexpr UINT32 kDisabled = 0x20;            // FWPM_FILTER_FLAG_DISABLED
// The engine's functions return DWORD, while the header's FWP_E codes are signed HRESULT values.
// Holding them as DWORD keeps the comparisons in EXPECT_EQ unsigned on both sides.
constexpr DWORD kTimeout = 0x80320012;        // FWP_E_TIMEOUT
constexpr DWORD kAborted = 0x80320010;        // FWP_E_SESSION_ABORTED
constexpr DWORD kIncompatible = 0x80320011;   // FWP_E_INCOMPATIBLE_TXN
constexpr DWORD kExists = 0x80320009;         // FWP_E_ALREADY_EXISTS
constexpr DWORD kLifetime = 0x80320016;       // FWP_E_LIFETIME_MISMATCH
constexpr DWORD kInDynamic = 0x8032000B;      // FWP_E_DYNAMIC_SESSION_IN_PROGRESS
constexpr DWORD kBadFlags = 0x8032001E;       // FWP_E_INVALID_FLAGS
constexpr DWORD kBadWeight = 0x80320025;      // FWP_E_INVALID_WEIGHT
constexpr DWORD kNoCondition = 0x80320002;    // FWP_E_CONDITION_NOT_FOUND
constexpr DWORD kMatchMismatch = 0x80320026;  // FWP_E_MATCH_TYPE_MISMATCH
constexpr DWORD kTypeMismatch = 0x80320027;   // FWP_E_TYPE_MISMATCH
constexpr DWORD kNotFound = 0x80320003;       // FWP_E_FILTER_NOT_FOUND
constexpr DWORD kNoProvider = 0x80320005;     // FWP_E_PROVIDER_NOT_FOUND

constexpr GUID kLayerV6 = {0x4a72393b, 0x319f, 0x44bc, {0x84, 0xc3, 0xba, 0x54, 0xdc, 0xb3, 0xb6, 0xb4}};
constexpr GUID kAppId = {0xd78e1e87, 0x8644, 0x4ea5, {0x94, 0x37, 0xd8, 0x09, 0xec, 0xef, 0xc9, 0x71}};
constexpr GUID kRemoteAddress = {0xb235ae9a, 0x1d64, 0x49b8, {0xa4, 0x4c, 0x5f, 0xf3, 0xd9, 0x09, 0x50, 0x45}};
constexpr GUID kRemotePort = {0xc35a604d, 0xd22b, 0x4e1a, {0x91, 0xb4, 0x68, 0xf6, 0x74, 0xee, 0x67, 0x4b}};
constexpr GUID kFlags = {0x632ce23b, 0x5167, 0x435c, {0x86, 0xd7, 0xe9, 0x03, 0x68, 0x4a, 0xa8, 0x0c}};
// No field of the connect layers.
constexpr GUID kNoSuchField = {0x0badf1e1, 0x0000, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 1}};
// The sublayer guard_holder adds in a static session.
constexpr GUID kHolderSublayer = {0x5a7c0d1e, 0x0000, 0x4000, {0x80, 0x00, 0x57, 0xa7, 0x1c, 0x5b, 0x1a, 0x7e}};

// The engine's functions, from the system folder's fwpuclnt.dll.
struct Engine {
  // decltype only reads the header's declaration and calls nothing, so these pointers need no
  // import library. Each one is filled by name in engine().
  decltype(&FwpmEngineOpen0) open;
  decltype(&FwpmEngineClose0) close;
  decltype(&FwpmTransactionBegin0) begin;
  decltype(&FwpmTransactionCommit0) commit;
  decltype(&FwpmSubLayerAdd0) add_sublayer;
  decltype(&FwpmFilterAdd0) add_filter;
  decltype(&FwpmFilterGetById0) get_filter;
  decltype(&FwpmFreeMemory0) free_memory;
  decltype(&FwpmGetAppIdFromFileName0) app_id;
};

// Binds the functions on first use and hands out the same table afterwards. The library is never
// freed, so the pointers stay valid for the whole run.
const Engine& engine() {
  static const Engine bound = [] {
    // The search is limited to the system folder, so a fwpuclnt.dll beside the test program or on
    // the path is not picked up.
    HMODULE dll = LoadLibraryExW(L"fwpuclnt.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    auto find = [dll](const char* name) { return reinterpret_cast<void*>(GetProcAddress(dll, name)); };
    Engine e{};
    e.open = reinterpret_cast<decltype(e.open)>(find("FwpmEngineOpen0"));
    e.close = reinterpret_cast<decltype(e.close)>(find("FwpmEngineClose0"));
    e.begin = reinterpret_cast<decltype(e.begin)>(find("FwpmTransactionBegin0"));
    e.commit = reinterpret_cast<decltype(e.commit)>(find("FwpmTransactionCommit0"));
    e.add_sublayer = reinterpret_cast<decltype(e.add_sublayer)>(find("FwpmSubLayerAdd0"));
    e.add_filter = reinterpret_cast<decltype(e.add_filter)>(find("FwpmFilterAdd0"));
    e.get_filter = reinterpret_cast<decltype(e.get_filter)>(find("FwpmFilterGetById0"));
    e.free_memory = reinterpret_cast<decltype(e.free_memory)>(find("FwpmFreeMemory0"));
    e.app_id = reinterpret_cast<decltype(e.app_id)>(find("FwpmGetAppIdFromFileName0"));
    return e;
  }();
  return bound;
}

// A writable array and not a literal, because displayData.name is a pointer to non-const wchar_t.
wchar_t g_name[] = L"stand-in test";

// One session, closed at the end of the scope.
class Session {
 public:
  // A failed open does not stop the constructor; the code is kept for status(). wait_ms is how
  // long this session waits for the engine's lock, which the lock test sets and measures.
  explicit Session(UINT32 flags, UINT32 wait_ms = 2000) {
    FWPM_SESSION0 session{};
    session.displayData.name = g_name;
    session.flags = flags;
    session.txnWaitTimeoutInMSec = wait_ms;
    status_ = engine().open(nullptr, 10, nullptr, &session, &handle_);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session() { close(); }
  // Clears the handle whatever the engine answers, so the destructor after an explicit close()
  // does nothing and a second call returns ERROR_SUCCESS.
  DWORD close() {
    const DWORD rc = handle_ != nullptr ? engine().close(handle_) : ERROR_SUCCESS;
    handle_ = nullptr;
    return rc;
  }
  HANDLE get() const { return handle_; }
  DWORD status() const { return status_; }

  // Returns the engine's code without asserting, because several cases expect a refusal. The
  // sublayer belongs to the session's kind: dynamic under kDynamic, static under flags 0.
  DWORD add_sublayer(const GUID& key, UINT16 flags = 0) const {
    FWPM_SUBLAYER0 sublayer{};
    sublayer.subLayerKey = key;
    sublayer.displayData.name = g_name;
    sublayer.flags = flags;
    return engine().add_sublayer(handle_, &sublayer, nullptr);
  }

 private:
  HANDLE handle_ = nullptr;
  DWORD status_ = ERROR_SUCCESS;
};

// Keys differ within the process by the counter, which is raised before use, so the first key
// begins 0x7e570001. The last byte is the low byte of the process id: 0x1234 gives 0x34.
GUID new_key() {
  static UINT32 n = 0;
  GUID key = {0x7e570000u + ++n, 0x1234, 0x4abc, {0x80, 0, 0, 0, 0, 0, 0, 0}};
  key.Data4[7] = static_cast<UINT8>(GetCurrentProcessId());
  return key;
}

// A filter as the guard adds them, blocking at the IPv6 connect layer,
// before a case changes it; its values live here.
struct FilterDraft {
  // The filter holds pointers into this same object, such as weight.uint64 to the weight member. A
  // copy would still point at the first draft's members, so copying is deleted below.
  explicit FilterDraft(const GUID& sublayer) {
    filter.displayData.name = g_name;
    filter.layerKey = kLayerV6;
    filter.subLayerKey = sublayer;
    filter.weight.type = FWP_UINT64;
    filter.weight.uint64 = &weight;
    filter.action.type = FWP_ACTION_BLOCK;
  }
  FilterDraft(const FilterDraft&) = delete;
  FilterDraft& operator=(const FilterDraft&) = delete;
  // Sets up the single condition with its type only; the caller must then fill the member of
  // conditionValue that fits the type. A second call overwrites the first, as there is one cond.
  void condition(const GUID& field, FWP_MATCH_TYPE match, FWP_DATA_TYPE type) {
    cond.fieldKey = field;
    cond.matchType = match;
    cond.conditionValue.type = type;
    filter.numFilterConditions = 1;
    filter.filterCondition = &cond;
  }
  UINT64 weight = 100;
  // Takes the address of blob_bytes before that member is initialized, which is fine because only
  // the address is stored here.
  FWP_BYTE_BLOB blob{4, blob_bytes};
  UINT8 blob_bytes[4] = {1, 2, 3, 4};
  FWP_V4_ADDR_AND_MASK v4{0x0a000000, 0xff000000};
  FWP_RANGE0 range{};
  GUID provider{};
  FWPM_FILTER_CONDITION0 cond{};
  FWPM_FILTER0 filter{};
};

class FakeWfpTest : public ::testing::Test {
 protected:
  // Reads the engine's state from its folder afresh on each call, beside the API, so it works
  // while another process holds the lock or after a session has ended.
  testing::WfpView view() const { return testing::read_wfp_view(engine_.path()); }
  bool holds_sublayer(const GUID& key) const {
    wchar_t text[64];
    // StringFromGUID2 writes upper-case hex in braces, 39 characters with the NUL, so 64 is
    // enough. The view's keys are compared in lower case, hence the conversion below.
    StringFromGUID2(key, text, 64);
    std::string wanted;
    for (wchar_t* c = text; *c; ++c) wanted += static_cast<char>(towlower(*c));
    for (const auto& l : view().of_kind("sublayer")) {
      if (l.get("key") == wanted) return true;
    }
    return false;
  }
  std::map<std::wstring, std::wstring> holder_env() const {
    // The child gets the same engine folder as this process, so both act on one engine.
    // ProgramData is pointed there too.
    return {{L"ZEL_FAKE_WFP_DIR", engine_.path().native()}, {L"ProgramData", engine_.path().native()}};
  }

  // Must stay declared before engine_dir_, whose initializer uses its path. Members are destroyed
  // in reverse, so the variable's guard goes before the folder.
  testing::TempDir engine_;
  testing::ScopedEnv engine_dir_{L"ZEL_FAKE_WFP_DIR", engine_.path().c_str()};
};

// Application ids as the platform makes them: the drive's device path and
// the rest of the path, lower case, UTF-16 with its NUL. A form the product
// must never pass is refused.
TEST_F(FakeWfpTest, AppIdsAreDevicePaths) {
  // The space and the upper-case letters matter: the id must keep the first and lower the second.
  const std::filesystem::path program = engine_ / L"Some Program.EXE";
  // The file has to exist, since a missing one is answered with ERROR_FILE_NOT_FOUND in the last
  // case.
  testing::write_file(program, "MZ");
  wchar_t device[MAX_PATH] = {};
  // The expected id below has this device name written into it, so a drive mapped elsewhere is
  // reported here first.
  ASSERT_NE(QueryDosDeviceW(L"C:", device, MAX_PATH), 0u);
  EXPECT_EQ(std::wstring(device), L"\\Device\\HarddiskVolume1");  // Wine's C:
  struct Case {
    std::wstring path;
    DWORD status;
  };
  const std::wstring text = program.native();
  // Only the plain drive-letter path is accepted. The substr(2) in the share form drops the "C:",
  // so the path still names the same file and only its form can be the reason for refusal.
  const Case cases[] = {
      {text, ERROR_SUCCESS},
      {L"\\\\?\\" + text, ERROR_INVALID_NAME},
      {L"\\??\\" + text, ERROR_INVALID_NAME},
      {L"\\\\localhost\\c$" + text.substr(2), ERROR_INVALID_NAME},
      {L"Some Program.EXE", ERROR_INVALID_NAME},
      {text + L".missing", ERROR_FILE_NOT_FOUND},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(win::to_utf8(c.path));
    FWP_BYTE_BLOB* blob = nullptr;
    ASSERT_EQ(engine().app_id(c.path.c_str(), &blob), c.status);
    if (c.status != ERROR_SUCCESS) continue;
    ASSERT_NE(blob, nullptr);
    // For example, C:\Temp\Some Program.EXE becomes \device\harddiskvolume1\temp\some program.exe.
    std::wstring expected = L"\\device\\harddiskvolume1" + text.substr(2);
    for (wchar_t& ch : expected) ch = static_cast<wchar_t>(towlower(ch));
    // blob->size counts bytes and a wchar_t has two, so it is halved. Building the string with a
    // length keeps the trailing NUL in it, and a missing or doubled NUL fails the comparison.
    EXPECT_EQ(std::wstring(reinterpret_cast<const wchar_t*>(blob->data), blob->size / 2),
              expected + std::wstring(1, L'\0'));
    FWP_BYTE_BLOB* owned = blob;
    engine().free_memory(reinterpret_cast<void**>(&owned));
  }
}

// Each case changes one thing in a draft that is otherwise accepted, so the code returned can be
// traced to that change. The first case proves the unchanged draft is accepted.
TEST_F(FakeWfpTest, FilterAddsTheEngineRefuses) {
  struct Case {
    const char* name;
    // Either kDynamic or 0 for a static session. Persistence is judged against it: the same flag
    // gives kInDynamic in the one and success in the other.
    UINT32 session_flags;
    std::function<void(FilterDraft&)> edit;
    DWORD expected;
  };
  const Case cases[] = {
      {"as the guard adds it", kDynamic, [](FilterDraft&) {}, ERROR_SUCCESS},
      {"disabled on add", kDynamic, [](FilterDraft& d) { d.filter.flags = kDisabled; }, kBadFlags},
      {"boot-time and persistent", 0, [](FilterDraft& d) { d.filter.flags = kBootTime | kPersistent; }, kBadFlags},
      {"persistent in a dynamic session", kDynamic, [](FilterDraft& d) { d.filter.flags = kPersistent; }, kInDynamic},
      {"persistent in a static session", 0, [](FilterDraft& d) { d.filter.flags = kPersistent; }, ERROR_SUCCESS},
      {"FWP_UINT8 weight 15", kDynamic,
       [](FilterDraft& d) {
         // An FWP_UINT8 weight picks one of sixteen ranges, 0 to 15, so 15 is the highest accepted
         // and the next case's 16 is the first refused.
         d.filter.weight.type = FWP_UINT8;
         d.filter.weight.uint8 = 15;
       },
       ERROR_SUCCESS},
      {"FWP_UINT8 weight 16", kDynamic,
       [](FilterDraft& d) {
         d.filter.weight.type = FWP_UINT8;
         d.filter.weight.uint8 = 16;
       },
       kBadWeight},
      {"empty weight", kDynamic, [](FilterDraft& d) { d.filter.weight.type = FWP_EMPTY; }, ERROR_SUCCESS},
      {"FWP_UINT32 weight", kDynamic,
       [](FilterDraft& d) {
         // The value 100 is the one accepted as FWP_UINT64 in the unchanged draft, so the refusal
         // is for the type alone.
         d.filter.weight.type = FWP_UINT32;
         d.filter.weight.uint32 = 100;
       },
       kBadWeight},
      {"a field the layer lacks", kDynamic,
       [](FilterDraft& d) {
         d.condition(kNoSuchField, FWP_MATCH_EQUAL, FWP_UINT16);
         d.cond.conditionValue.uint16 = 1;
       },
       kNoCondition},
      {"a port as FWP_UINT32", kDynamic,
       [](FilterDraft& d) {
         // 443 would fit a port, but ports are FWP_UINT16 and the engine does not convert between
         // widths.
         d.condition(kRemotePort, FWP_MATCH_EQUAL, FWP_UINT32);
         d.cond.conditionValue.uint32 = 443;
       },
       kTypeMismatch},
      {"an IPv4 mask at the IPv6 layer", kDynamic,
       [](FilterDraft& d) {
         d.condition(kRemoteAddress, FWP_MATCH_EQUAL, FWP_V4_ADDR_MASK);
         d.cond.conditionValue.v4AddrMask = &d.v4;
       },
       kTypeMismatch},
      {"an app id of another type", kDynamic,
       [](FilterDraft& d) {
         // Borrows the draft's weight because an FWP_UINT64 value is passed by pointer and needs
         // storage that outlives the edit.
         d.condition(kAppId, FWP_MATCH_EQUAL, FWP_UINT64);
         d.cond.conditionValue.uint64 = &d.weight;
       },
       kTypeMismatch},
      {"flags matched against an app id", kDynamic,
       [](FilterDraft& d) {
         // The value type is right for an app id here, so the answer must be the match type's code
         // and not the type mismatch of the case above.
         d.condition(kAppId, FWP_MATCH_FLAGS_ALL_SET, FWP_BYTE_BLOB_TYPE);
         d.cond.conditionValue.byteBlob = &d.blob;
       },
       kMatchMismatch},
      {"a range match on one port", kDynamic,
       [](FilterDraft& d) {
         // FWP_MATCH_RANGE needs an FWP_RANGE_TYPE value. The next case gives it one, ports 1 to
         // 1023, and is accepted.
         d.condition(kRemotePort, FWP_MATCH_RANGE, FWP_UINT16);
         d.cond.conditionValue.uint16 = 443;
       },
       kMatchMismatch},
      {"a port range", kDynamic,
       [](FilterDraft& d) {
         d.condition(kRemotePort, FWP_MATCH_RANGE, FWP_RANGE_TYPE);
         d.range.valueLow.type = FWP_UINT16;
         d.range.valueLow.uint16 = 1;
         d.range.valueHigh.type = FWP_UINT16;
         d.range.valueHigh.uint16 = 1023;
         d.cond.conditionValue.rangeValue = &d.range;
       },
       ERROR_SUCCESS},
      {"ports above one", kDynamic,
       [](FilterDraft& d) {
         d.condition(kRemotePort, FWP_MATCH_GREATER, FWP_UINT16);
         d.cond.conditionValue.uint16 = 1;
       },
       ERROR_SUCCESS},
      {"condition flags all set", kDynamic,
       [](FilterDraft& d) {
         d.condition(kFlags, FWP_MATCH_FLAGS_ALL_SET, FWP_UINT32);
         d.cond.conditionValue.uint32 = 1;
       },
       ERROR_SUCCESS},
      {"a provider the engine does not hold", kDynamic,
       [](FilterDraft& d) {
         // providerKey is a pointer, so the key is stored in the draft. Nothing adds a provider
         // under this new key.
         d.provider = new_key();
         d.filter.providerKey = &d.provider;
       },
       kNoProvider},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Session session(c.session_flags);
    ASSERT_EQ(session.status(), ERROR_SUCCESS);
    // Static sessions leave their sublayers in the engine when they close, so a new key for each
    // case keeps a later add from failing with kExists.
    const GUID sublayer = new_key();
    ASSERT_EQ(session.add_sublayer(sublayer), ERROR_SUCCESS);
    FilterDraft draft(sublayer);
    // Runs after the constructor, so an edit overrides the defaults, and before the add, which
    // reads the finished filter.
    c.edit(draft);
    UINT64 id = 0;
    EXPECT_EQ(engine().add_filter(session.get(), &draft.filter, nullptr, &id), c.expected);
  }
}

TEST_F(FakeWfpTest, KeysAreUniqueAndADynamicSublayerServesItsOwnSession) {
  // Both sessions stay open to the end of the test, so the first one's dynamic sublayer is alive
  // whenever the second one meets it.
  Session first(kDynamic);
  Session second(kDynamic);
  const GUID sublayer = new_key();
  ASSERT_EQ(first.add_sublayer(sublayer), ERROR_SUCCESS);
  EXPECT_EQ(first.add_sublayer(sublayer), kExists);
  EXPECT_EQ(second.add_sublayer(sublayer), kExists);
  // A persistent sublayer cannot live in a dynamic session.
  EXPECT_EQ(first.add_sublayer(new_key(), static_cast<UINT16>(kPersistent)), kInDynamic);

  FilterDraft keyed(sublayer);
  // The same filter is added twice under this key. Without a key of its own the second add would
  // not be a duplicate.
  keyed.filter.filterKey = new_key();
  UINT64 id = 0;
  ASSERT_EQ(engine().add_filter(first.get(), &keyed.filter, nullptr, &id), ERROR_SUCCESS);
  EXPECT_EQ(engine().add_filter(first.get(), &keyed.filter, nullptr, &id), kExists);
  // Another session's dynamic sublayer would vanish under the filter.
  FilterDraft foreign(sublayer);
  // This draft sets no filterKey, so a clash of keys cannot be the cause; what is refused is the
  // sublayer's owner.
  EXPECT_EQ(engine().add_filter(second.get(), &foreign.filter, nullptr, &id), kLifetime);

  // A static sublayer serves every session.
  const GUID shared = new_key();
  {
    // The owner closes at the end of this block, before the second session uses the sublayer it
    // left.
    Session owner(0);
    ASSERT_EQ(owner.add_sublayer(shared), ERROR_SUCCESS);
  }
  FilterDraft on_static(shared);
  EXPECT_EQ(engine().add_filter(second.get(), &on_static.filter, nullptr, &id), ERROR_SUCCESS);
}

TEST_F(FakeWfpTest, OnlyDynamicObjectsGoWithTheirSessionOrProcess) {
  const GUID dynamic_key = new_key();
  const GUID static_key = new_key();
  {
    // Both sessions close at the end of the block, so the two checks after it differ only by the
    // session's kind.
    Session dynamic(kDynamic);
    Session static_session(0);
    ASSERT_EQ(dynamic.add_sublayer(dynamic_key), ERROR_SUCCESS);
    ASSERT_EQ(static_session.add_sublayer(static_key), ERROR_SUCCESS);
  }
  EXPECT_FALSE(holds_sublayer(dynamic_key));
  EXPECT_TRUE(holds_sublayer(static_key));

  testing::ChildProcess holder(testing::bin_folder() / L"guard_holder.exe", {L"--static-sublayer"}, engine_.path(),
                               holder_env());
  ASSERT_TRUE(holder.started());
  // Waits until the sublayer is seen in the engine and not merely until the process has started;
  // killing it earlier would prove nothing.
  ASSERT_TRUE(testing::eventually([&] { return holds_sublayer(kHolderSublayer); }, 15000)) << holder.out();
  // Ends the process without letting it close its session, which is the case the block above does
  // not cover.
  TerminateProcess(holder.handle(), 1);
  holder.wait(5000);
  EXPECT_TRUE(holds_sublayer(kHolderSublayer));
  // Still there for the engine, too.
  Session later(kDynamic);
  EXPECT_EQ(later.add_sublayer(kHolderSublayer), kExists);
}

TEST_F(FakeWfpTest, AReadOnlyTransactionRefusesAdds) {
  Session session(kDynamic);
  ASSERT_EQ(engine().begin(session.get(), kReadOnly), ERROR_SUCCESS);
  const GUID sublayer = new_key();
  EXPECT_EQ(session.add_sublayer(sublayer), kIncompatible);
  // The sublayer was refused just above, so this draft names one the engine does not hold. The
  // answer is still kIncompatible: the transaction's kind is judged first.
  FilterDraft draft(sublayer);
  UINT64 id = 0;
  EXPECT_EQ(engine().add_filter(session.get(), &draft.filter, nullptr, &id), kIncompatible);
  FWPM_FILTER0* filter = nullptr;
  // kNotFound means the lookup was really made; a refused read would have answered kIncompatible
  // as the adds did.
  EXPECT_EQ(engine().get_filter(session.get(), 1, &filter), kNotFound);  // reads go on
  EXPECT_EQ(engine().commit(session.get()), ERROR_SUCCESS);
}

// One transaction at a time across processes: a program holding the lock
// makes every other session's transaction, and every call outside one,
// wait for the session's time and then fail with FWP_E_TIMEOUT.
TEST_F(FakeWfpTest, TheEngineLockHoldsOneTransactionAtATime) {
  Session waiting(kDynamic, 2000);
  const GUID sublayer = new_key();
  // Has to come before the holder starts, because an add outside a transaction would itself wait
  // for the lock and time out.
  ASSERT_EQ(waiting.add_sublayer(sublayer), ERROR_SUCCESS);
  testing::ChildProcess holder(testing::bin_folder() / L"guard_holder.exe", {L"--hold-transaction"}, engine_.path(),
                               holder_env());
  ASSERT_TRUE(holder.started());
  // The calls below are only meaningful once the holder's write transaction shows in the engine's
  // state.
  ASSERT_TRUE(testing::eventually(
      [&] {
        for (const auto& s : view().of_kind("session")) {
          if (s.get("txn") == "write") return true;
        }
        return false;
      },
      15000))
      << holder.out();

  FWPM_FILTER0* filter = nullptr;
  FilterDraft draft(sublayer);
  UINT64 id = 0;
  const std::pair<const char*, std::function<DWORD()>> calls[] = {
      {"transaction", [&] { return engine().begin(waiting.get(), 0); }},
      {"read outside a transaction", [&] { return engine().get_filter(waiting.get(), 1, &filter); }},
      {"add outside a transaction", [&] { return engine().add_filter(waiting.get(), &draft.filter, nullptr, &id); }},
  };
  for (const auto& [name, call] : calls) {
    SCOPED_TRACE(name);
    const ULONGLONG start = GetTickCount64();
    EXPECT_EQ(call(), kTimeout);
    // The session waits 2000 ms. The bound is 100 ms lower because GetTickCount64 advances in
    // coarse steps, and a call that fails at once is still caught.
    EXPECT_GE(GetTickCount64() - start, 1900u);
  }

  // A process that ends gives the lock back with its sessions.
  TerminateProcess(holder.handle(), 1);
  // The lock is released by the process's end, so wait for that before trying to take it.
  holder.wait(5000);
  // This transaction is left open on purpose until the commit below; it is what the other session
  // waits for.
  EXPECT_EQ(engine().begin(waiting.get(), 0), ERROR_SUCCESS);
  // Another session of this process now waits for this one.
  Session other(kDynamic, 300);
  // The short wait of 300 ms keeps this expected timeout quick.
  EXPECT_EQ(engine().begin(other.get(), 0), kTimeout);
  EXPECT_EQ(engine().commit(waiting.get()), ERROR_SUCCESS);
  EXPECT_EQ(engine().begin(other.get(), 0), ERROR_SUCCESS);
  EXPECT_EQ(engine().commit(other.get()), ERROR_SUCCESS);
}

// An engine that ends a session's life from outside: "abort" (every later
// call answers FWP_E_SESSION_ABORTED) and "restart", the engine stopped and
// started again (every later call answers as a stopped engine). Either way
// the session's dynamic objects are gone and a new session works.
TEST_F(FakeWfpTest, AnAbortedOrRestartedSessionAnswersOnlyItsEnd) {
  const std::pair<const char*, DWORD> cases[] = {{"abort", kAborted},
                                                 {"restart", static_cast<DWORD>(RPC_S_SERVER_UNAVAILABLE)}};
  for (const auto& [verb, answer] : cases) {
    SCOPED_TRACE(verb);
    // Clears the verb left by the round before, so that the new session is set up on an
    // undisturbed engine.
    write_file(engine_ / L"tamper.txt", "");
    Session session(kDynamic);
    const GUID sublayer = new_key();
    ASSERT_EQ(session.add_sublayer(sublayer), ERROR_SUCCESS);
    FilterDraft draft(sublayer);
    UINT64 id = 0;
    // The filter must be in place before the verb is written, or the later check for an empty
    // engine would pass without showing anything.
    ASSERT_EQ(engine().add_filter(session.get(), &draft.filter, nullptr, &id), ERROR_SUCCESS);
    write_file(engine_ / L"tamper.txt", std::string(verb) + "\n");

    FWPM_FILTER0* filter = nullptr;
    EXPECT_EQ(engine().get_filter(session.get(), id, &filter), answer);
    EXPECT_EQ(engine().begin(session.get(), 0), answer);
    EXPECT_EQ(session.add_sublayer(new_key()), answer);
    EXPECT_TRUE(view().of_kind("filter").empty());  // its dynamic objects went with it
    // Closing a session that has already ended still succeeds, and it clears the handle so the
    // destructor does not close it again.
    EXPECT_EQ(session.close(), ERROR_SUCCESS);

    // A session opened afterwards works.
    Session fresh(kDynamic);
    // The verb is still in tamper.txt at this point, so it may strike only sessions that were open
    // when it was written.
    EXPECT_EQ(fresh.add_sublayer(new_key()), ERROR_SUCCESS);
  }
}

}  // namespace
}  // namespace zel
