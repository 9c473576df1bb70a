// A simulated filtering engine: a fwpuclnt.dll of our own with the calls the
// IPv6 guard makes, installed only into the test Wine prefix (Wine has no
// filtering platform). It behaves as the platform does where the guard can
// observe it, and refuses, with the platform's documented codes, what the
// platform refuses:
//   - sessions with handles; objects of a dynamic session vanish with the
//     session or its process, those of any other session stay (written to
//     "static.txt", which outlives every process);
//   - transactions: objects take effect at commit; an open transaction dies
//     with its session; one session holds the engine's lock at a time across
//     processes (a named mutex per engine folder), a call outside a
//     transaction takes it for itself; waiting longer than the session's
//     txnWaitTimeoutInMSec (0: 15 s) answers FWP_E_TIMEOUT; a read-only
//     transaction refuses adds with FWP_E_INCOMPATIBLE_TXN;
//   - keys: a sublayer or filter key already in the engine is
//     FWP_E_ALREADY_EXISTS; a filter may name only a sublayer of its own
//     session or a static one (FWP_E_LIFETIME_MISMATCH otherwise);
//   - flags: FWPM_FILTER_FLAG_DISABLED on add and boot-time with persistent
//     are FWP_E_INVALID_FLAGS; a persistent object in a dynamic session is
//     FWP_E_DYNAMIC_SESSION_IN_PROGRESS;
//   - weights: empty, FWP_UINT8 up to 15, or FWP_UINT64, else
//     FWP_E_INVALID_WEIGHT;
//   - conditions: the field must exist at the filter's layer
//     (FWP_E_CONDITION_NOT_FOUND), its value be of the field's type
//     (FWP_E_TYPE_MISMATCH) and the match type suit the value
//     (FWP_E_MATCH_TYPE_MISMATCH). Only the fields listed below are known;
//     any other is refused, which errs on the strict side;
//   - ids assigned here; copies handed out to be freed with FwpmFreeMemory0;
//   - application ids as the platform makes them (the drive's device path by
//     QueryDosDeviceW, the rest of the path, lower case); any other form of
//     path than a drive path is refused with ERROR_INVALID_NAME;
//   - providers: a filter may name one the engine holds
//     (FWP_E_PROVIDER_NOT_FOUND otherwise);
//   - enumeration of sublayers and of a layer's filters (with their
//     providers' keys, without conditions): what every live process's
//     sessions and every static session hold, as the engine stood when the
//     enumeration handle was made; a caller who is no administrator (see
//     access.txt) is refused with ERROR_ACCESS_DENIED.
//
// Scripted and observed through the folder named by ZEL_FAKE_WFP_DIR:
//   faults.txt       "FUNCTION N CODE": the Nth call of FUNCTION in a process fails with CODE
//                    (counted from the last change of the file)
//   tamper.txt       "delete ID" | "disable ID" | "action ID CODE" | "conditions ID N",
//                    applied to committed filters as another administrator tool would
//                    ("disable" and "action" are changes the real engine never makes: they
//                    stand for a filter replaced under the same id); "abort": the engine
//                    ends every session of the process open when the line first appears,
//                    and each later call on such a session answers FWP_E_SESSION_ABORTED;
//                    "restart": the same as a stopped and restarted engine (the Base
//                    Filtering Engine service) leaves it, every later call on such a
//                    session answering RPC_S_SERVER_UNAVAILABLE; new sessions work
//   state-{pid}.txt  every live object of the process, rewritten at each change
//   access.txt       "user": the caller is no administrator: a read/write transaction and
//                    an enumeration are refused with ERROR_ACCESS_DENIED
//   appid.txt        when present, its first line is the application id handed out for any
//                    program (standing for a platform whose ids would not name the image)
//   (closing a dynamic session that holds objects waits for the engine's lock, up to the
//   session's wait, like any change, and closes it anyway after that)
//   closes.txt       one line per session closed: "close {time}", {time} the system's
//                    precise time (100 ns units since 1601) as the session went, so that
//                    a test can place it against a process's exit
//   static.txt       every object of a session opened without the dynamic flag
//
// Linked a second time with planted_marker_win.cpp as the copy a user might
// plant beside a program: it also leaves "loaded-{pid}.txt" beside itself
// when loaded.
#include <windows.h>

#include <fwpmtypes.h>
#include <fwptypes.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr UINT32 kSessionDynamic = 0x1;      // FWPM_SESSION_FLAG_DYNAMIC
constexpr UINT32 kTxnReadOnly = 0x1;         // FWPM_TXN_READ_ONLY
constexpr UINT32 kFilterPersistent = 0x1;    // FWPM_FILTER_FLAG_PERSISTENT
constexpr UINT32 kFilterBootTime = 0x2;      // FWPM_FILTER_FLAG_BOOTTIME
constexpr UINT32 kFilterDisabled = 0x20;     // FWPM_FILTER_FLAG_DISABLED
constexpr UINT16 kSublayerPersistent = 0x1;  // FWPM_SUBLAYER_FLAG_PERSISTENT
constexpr UINT32 kProviderPersistent = 0x1;  // FWPM_PROVIDER_FLAG_PERSISTENT
constexpr UINT32 kDefaultTxnWait = 15000;    // the engine's wait when the session names none
constexpr UINT32 kAuthnWinnt = 10;
constexpr UINT32 kAuthnDefault = 0xFFFFFFFF;
constexpr GUID kLayerConnectV6 = {0x4a72393b, 0x319f, 0x44bc, {0x84, 0xc3, 0xba, 0x54, 0xdc, 0xb3, 0xb6, 0xb4}};
constexpr GUID kLayerConnectV4 = {0xc38d57d1, 0x05a7, 0x4c33, {0x90, 0x4f, 0x7f, 0xbc, 0xee, 0xe6, 0x0e, 0x82}};

// Fields of the ALE connect layers, with the value type each takes. An
// address takes a mask or a plain address of the layer's family.
enum class FieldType { Address, AppId, UserId, Uint8, Uint16, Uint32, Uint64 };
struct Field {
  GUID key;
  FieldType type;
};
constexpr Field kConnectFields[] = {
    // FWPM_CONDITION_ALE_APP_ID
    {{0xd78e1e87, 0x8644, 0x4ea5, {0x94, 0x37, 0xd8, 0x09, 0xec, 0xef, 0xc9, 0x71}}, FieldType::AppId},
    // FWPM_CONDITION_ALE_USER_ID
    {{0xaf043a0a, 0xb34d, 0x4f86, {0x97, 0x9c, 0xc9, 0x03, 0x71, 0xaf, 0x6e, 0x66}}, FieldType::UserId},
    // FWPM_CONDITION_IP_LOCAL_ADDRESS
    {{0xd9ee00de, 0xc1ef, 0x4617, {0xbf, 0xe3, 0xff, 0xd8, 0xf5, 0xa0, 0x89, 0x57}}, FieldType::Address},
    // FWPM_CONDITION_IP_REMOTE_ADDRESS
    {{0xb235ae9a, 0x1d64, 0x49b8, {0xa4, 0x4c, 0x5f, 0xf3, 0xd9, 0x09, 0x50, 0x45}}, FieldType::Address},
    // FWPM_CONDITION_IP_PROTOCOL
    {{0x3971ef2b, 0x623e, 0x4f9a, {0x8c, 0xb1, 0x6e, 0x79, 0xb8, 0x06, 0xb9, 0xa7}}, FieldType::Uint8},
    // FWPM_CONDITION_IP_LOCAL_PORT
    {{0x0c1ba1af, 0x5765, 0x453f, {0xaf, 0x22, 0xa8, 0xf7, 0x91, 0xac, 0x77, 0x5b}}, FieldType::Uint16},
    // FWPM_CONDITION_IP_REMOTE_PORT
    {{0xc35a604d, 0xd22b, 0x4e1a, {0x91, 0xb4, 0x68, 0xf6, 0x74, 0xee, 0x67, 0x4b}}, FieldType::Uint16},
    // FWPM_CONDITION_IP_LOCAL_INTERFACE
    {{0x4cd62a49, 0x59c3, 0x4969, {0xb7, 0xf3, 0xbd, 0xa5, 0xd3, 0x28, 0x90, 0xa4}}, FieldType::Uint64},
    // FWPM_CONDITION_FLAGS
    {{0x632ce23b, 0x5167, 0x435c, {0x86, 0xd7, 0xe9, 0x03, 0x68, 0x4a, 0xa8, 0x0c}}, FieldType::Uint32},
};

struct Condition {
  GUID field;
  UINT32 match;
  UINT32 type;
  std::vector<UINT8> value;  // blob bytes, or 16 address bytes and the prefix length
};

struct Filter {
  UINT64 id;
  GUID key;
  std::wstring name;
  GUID provider;  // zero: none
  UINT32 flags;
  GUID layer;
  GUID sublayer;
  UINT32 weight_type;
  UINT64 weight;
  UINT32 action;
  std::vector<Condition> conditions;
};

struct Sublayer {
  GUID key;
  std::wstring name;
  UINT16 flags;
  UINT16 weight;
};

struct Provider {
  GUID key;
  std::wstring name;
};

enum class Txn { None, ReadOnly, ReadWrite };

struct Session {
  GUID key;
  std::wstring name;
  UINT32 flags;
  UINT32 txn_wait;
  Txn txn = Txn::None;
  bool aborted = false;
  DWORD aborted_status = FWP_E_SESSION_ABORTED;  // what its calls answer once aborted
  std::vector<Sublayer> sublayers, pending_sublayers;
  std::vector<Filter> filters, pending_filters;
  std::vector<Provider> providers, pending_providers;
  bool dynamic() const { return (flags & kSessionDynamic) != 0; }
};

std::mutex g_lock;
std::map<UINT64, Session> g_sessions;
// Objects of sessions that were not dynamic: they outlive their session.
std::vector<Sublayer> g_static_sublayers;
std::vector<Filter> g_static_filters;
std::vector<Provider> g_static_providers;
UINT64 g_next_handle = 0x5E55;
UINT64 g_next_filter = 0;
UINT32 g_next_key = 0;
std::map<std::string, int> g_calls;
std::set<void*> g_allocations;
std::vector<std::string> g_tamper_seen;
// The session of this process that holds the engine's lock in an explicit
// transaction, and its thread (a mutex belongs to the thread that took it).
std::atomic<UINT64> g_holder{0};
DWORD g_holder_thread = 0;
// A thread whose transaction was ended from another thread (an abort): it
// gives the lock back at its next call.
std::atomic<DWORD> g_release_owed{0};

std::wstring script_dir() {
  wchar_t buffer[2048];
  const DWORD n = GetEnvironmentVariableW(L"ZEL_FAKE_WFP_DIR", buffer, 2048);
  return n > 0 && n < 2048 ? std::wstring(buffer, n) : std::wstring();
}

void append_line(const wchar_t* name, const std::string& line) {
  const std::wstring dir = script_dir();
  if (dir.empty()) return;
  std::ofstream out((dir + L"\\" + name).c_str(), std::ios::app);
  out << line << "\n";
}

std::vector<std::string> read_lines(const wchar_t* name) {
  std::vector<std::string> lines;
  const std::wstring dir = script_dir();
  if (dir.empty()) return lines;
  std::ifstream in((dir + L"\\" + name).c_str());
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

// The engine's lock: one per engine folder, so that tests running side by
// side each have an engine of their own.
HANDLE engine_mutex() {
  static std::mutex lock;
  static std::map<std::wstring, HANDLE> mutexes;  // by folder, kept for the process
  const std::wstring dir = script_dir();
  std::lock_guard<std::mutex> guard(lock);
  HANDLE& mutex = mutexes[dir];
  if (mutex == nullptr) {
    std::wstring name = L"zel-fake-wfp-lock-";
    for (wchar_t c : dir) name += c == L'\\' ? L'/' : static_cast<wchar_t>(towlower(c));
    mutex = CreateMutexW(nullptr, FALSE, name.c_str());
  }
  return mutex;
}

// Waits for the engine's lock as the platform does for a transaction:
// FWP_E_TIMEOUT once `wait_ms` have passed. `session` is the caller's, so
// that a thread holding the lock for another of this process's sessions
// waits like anyone else instead of entering again.
DWORD take_engine_lock(UINT64 session, UINT32 wait_ms) {
  const ULONGLONG deadline = wait_ms == INFINITE ? ~0ull : GetTickCount64() + wait_ms;
  for (;;) {
    const ULONGLONG now = GetTickCount64();
    const DWORD remaining = now >= deadline ? 0 : static_cast<DWORD>(std::min<ULONGLONG>(deadline - now, INFINITE - 1));
    const DWORD waited = WaitForSingleObject(engine_mutex(), remaining);
    if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED) return FWP_E_TIMEOUT;
    const UINT64 holder = g_holder.load();
    if (holder == 0 || holder == session) return ERROR_SUCCESS;
    ReleaseMutex(engine_mutex());  // entered again on the holder's own thread
    if (GetTickCount64() >= deadline) return FWP_E_TIMEOUT;
    Sleep(20);
  }
}

void release_engine_lock() { ReleaseMutex(engine_mutex()); }

// Ends the explicit transaction of `handle`, giving the engine's lock back
// when this is the thread that took it.
void end_transaction(UINT64 handle, Session& s) {
  if (s.txn == Txn::None) return;
  s.txn = Txn::None;
  s.pending_sublayers.clear();
  s.pending_filters.clear();
  s.pending_providers.clear();
  if (g_holder.load() == handle) {
    g_holder = 0;
    if (g_holder_thread == GetCurrentThreadId()) {
      release_engine_lock();
    } else {
      g_release_owed = g_holder_thread;
    }
  }
}

void settle_owed_release() {
  DWORD self = GetCurrentThreadId();
  if (g_release_owed.compare_exchange_strong(self, 0)) release_engine_lock();
}

// The scripted result of this call of `function`, or ERROR_SUCCESS. Calls are
// counted from the last change of the script.
DWORD scripted_fault(const char* function) {
  static std::vector<std::string> script;
  const std::vector<std::string> lines = read_lines(L"faults.txt");
  if (lines != script) {
    script = lines;
    g_calls.clear();
  }
  const int call = ++g_calls[function];
  for (const std::string& line : lines) {
    std::istringstream in(line);
    std::string name;
    int nth = 0;
    std::string code;
    in >> name >> nth >> code;
    if (name == function && nth == call) return static_cast<DWORD>(std::stoul(code, nullptr, 0));
  }
  return ERROR_SUCCESS;
}

std::string guid_text(const GUID& g) {
  char text[64];
  std::snprintf(text, sizeof text, "{%08lx-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}",
                static_cast<unsigned long>(g.Data1), g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3],
                g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return text;
}

std::string narrow(const std::wstring& text) {
  std::string out;
  for (wchar_t c : text) out += c < 0x80 ? static_cast<char>(c) : '?';
  return out;
}

std::string hex(const std::vector<UINT8>& bytes) {
  std::string out;
  char digits[4];
  for (UINT8 b : bytes) {
    std::snprintf(digits, sizeof digits, "%02x", b);
    out += digits;
  }
  return out.empty() ? "-" : out;
}

std::string sublayer_line(const Sublayer& l) {
  std::ostringstream out;
  out << "sublayer key=" << guid_text(l.key) << " name=" << narrow(l.name) << " flags=" << l.flags
      << " weight=" << l.weight << "\n";
  return out.str();
}

std::string provider_line(const Provider& p) {
  return "provider key=" + guid_text(p.key) + " name=" + narrow(p.name) + "\n";
}

std::string filter_line(const Filter& f) {
  std::ostringstream out;
  out << "filter id=" << f.id << " name=" << narrow(f.name) << " flags=" << f.flags << " layer=" << guid_text(f.layer)
      << " sublayer=" << guid_text(f.sublayer) << " weightType=" << f.weight_type << " weight=" << f.weight
      << " action=" << f.action << " provider=" << guid_text(f.provider) << " conditions=" << f.conditions.size();
  for (const Condition& c : f.conditions) {
    out << " field=" << guid_text(c.field) << " match=" << c.match << " type=" << c.type << " value=" << hex(c.value);
  }
  out << "\n";
  return out.str();
}

void write_state() {
  const std::wstring dir = script_dir();
  if (dir.empty()) return;
  std::ostringstream out;
  for (const auto& [handle, s] : g_sessions) {
    const char* txn = s.txn == Txn::None ? "none" : s.txn == Txn::ReadOnly ? "read" : "write";
    out << "session key=" << guid_text(s.key) << " name=" << narrow(s.name) << " flags=" << s.flags
        << " txnWait=" << s.txn_wait << " txn=" << txn << " aborted=" << (s.aborted ? 1 : 0) << "\n";
    for (const Provider& p : s.providers) out << provider_line(p);
    for (const Sublayer& l : s.sublayers) out << sublayer_line(l);
    for (const Filter& f : s.filters) out << filter_line(f);
  }
  out << "allocations=" << g_allocations.size() << "\n";
  const std::wstring path = dir + L"\\state-" + std::to_wstring(GetCurrentProcessId()) + L".txt";
  const std::wstring temp = path + L".tmp";
  {
    std::ofstream file(temp.c_str(), std::ios::binary | std::ios::trunc);
    file << out.str();
  }
  MoveFileExW(temp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING);
}

// An object taking effect: a dynamic session keeps it until it ends; any
// other object outlives its session and its process.
void append_static(const std::string& line) {
  const std::wstring dir = script_dir();
  if (dir.empty()) return;
  std::ofstream file((dir + L"\\static.txt").c_str(), std::ios::binary | std::ios::app);
  file << line;
}

void take_effect(Session& s, Sublayer l) {
  if (s.dynamic()) {
    s.sublayers.push_back(std::move(l));
    return;
  }
  append_static(sublayer_line(l));
  g_static_sublayers.push_back(std::move(l));
}

void take_effect(Session& s, Provider p) {
  if (s.dynamic()) {
    s.providers.push_back(std::move(p));
    return;
  }
  append_static(provider_line(p));
  g_static_providers.push_back(std::move(p));
}

void take_effect(Session& s, Filter f) {
  if (s.dynamic()) {
    s.filters.push_back(std::move(f));
    return;
  }
  append_static(filter_line(f));
  g_static_filters.push_back(std::move(f));
}

// Every sublayer key the engine holds: this process's, and the static ones
// of every process.
bool sublayer_key_taken(const GUID& key) {
  for (const auto& [h, s] : g_sessions) {
    for (const auto* list : {&s.sublayers, &s.pending_sublayers}) {
      for (const Sublayer& l : *list) {
        if (IsEqualGUID(l.key, key)) return true;
      }
    }
  }
  for (const std::string& line : read_lines(L"static.txt")) {
    if (line.rfind("sublayer key=" + guid_text(key), 0) == 0) return true;
  }
  return false;
}

bool filter_key_taken(const GUID& key) {
  for (const auto& [h, s] : g_sessions) {
    for (const auto* list : {&s.filters, &s.pending_filters}) {
      for (const Filter& f : *list) {
        if (IsEqualGUID(f.key, key)) return true;
      }
    }
  }
  for (const Filter& f : g_static_filters) {
    if (IsEqualGUID(f.key, key)) return true;
  }
  return false;
}

void apply_tampering() {
  const std::vector<std::string> lines = read_lines(L"tamper.txt");
  const bool fresh = lines != g_tamper_seen;
  g_tamper_seen = lines;
  for (const std::string& line : lines) {
    std::istringstream in(line);
    std::string verb;
    UINT64 id = 0;
    std::string value;
    in >> verb >> id >> value;
    if (verb == "abort" || verb == "restart") {
      // Once, for the sessions open when the line appeared.
      if (!fresh) continue;
      for (auto& [handle, session] : g_sessions) {
        if (session.aborted) continue;
        end_transaction(handle, session);
        session.aborted = true;
        session.aborted_status = verb == "abort" ? static_cast<DWORD>(FWP_E_SESSION_ABORTED) : RPC_S_SERVER_UNAVAILABLE;
        if (session.dynamic()) {
          session.sublayers.clear();
          session.filters.clear();
        }
      }
      write_state();
      continue;
    }
    for (auto& [handle, session] : g_sessions) {
      for (auto it = session.filters.begin(); it != session.filters.end(); ++it) {
        if (it->id != id) continue;
        if (verb == "delete") {
          session.filters.erase(it);
          break;
        }
        if (verb == "disable") it->flags |= kFilterDisabled;
        if (verb == "action") it->action = static_cast<UINT32>(std::stoul(value, nullptr, 0));
        if (verb == "conditions") it->conditions.resize(std::stoul(value));
        break;
      }
    }
  }
}

// What the engine holds across processes: this process's sessions, the
// state files of the other live processes, and the static objects.
struct Census {
  std::vector<Provider> providers;
  std::vector<Sublayer> sublayers;
  std::vector<Filter> filters;
};

GUID parse_guid(const std::string& text) {
  GUID g{};
  unsigned long d1 = 0;
  unsigned d2 = 0, d3 = 0, b[8] = {};
  std::sscanf(text.c_str(), "{%8lx-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x}", &d1, &d2, &d3, &b[0], &b[1], &b[2], &b[3],
              &b[4], &b[5], &b[6], &b[7]);
  g.Data1 = d1;
  g.Data2 = static_cast<unsigned short>(d2);
  g.Data3 = static_cast<unsigned short>(d3);
  for (int i = 0; i < 8; ++i) g.Data4[i] = static_cast<unsigned char>(b[i]);
  return g;
}

// The fields of an object line; a name holds spaces, so a word without '='
// continues the value before it.
std::map<std::string, std::string> parse_fields(const std::string& line) {
  std::map<std::string, std::string> fields;
  std::istringstream words(line);
  std::string word, key;
  words >> word;  // the kind
  while (words >> word) {
    const auto equals = word.find('=');
    if (equals == std::string::npos) {
      if (!key.empty()) fields[key] += " " + word;
      continue;
    }
    key = word.substr(0, equals);
    if (fields.count(key) == 0) fields[key] = word.substr(equals + 1);  // a filter's first condition field wins
  }
  return fields;
}

void add_line(Census& census, const std::string& line) {
  auto f = parse_fields(line);
  const std::wstring name(f["name"].begin(), f["name"].end());
  if (line.rfind("provider ", 0) == 0) {
    const GUID key = parse_guid(f["key"]);
    for (const Provider& p : census.providers) {
      if (IsEqualGUID(p.key, key)) return;
    }
    census.providers.push_back({key, name});
  } else if (line.rfind("sublayer ", 0) == 0) {
    const GUID key = parse_guid(f["key"]);
    for (const Sublayer& l : census.sublayers) {
      if (IsEqualGUID(l.key, key)) return;
    }
    census.sublayers.push_back(
        {key, name, static_cast<UINT16>(std::stoul(f["flags"])), static_cast<UINT16>(std::stoul(f["weight"]))});
  } else if (line.rfind("filter ", 0) == 0) {
    Filter filter{};
    filter.id = std::stoull(f["id"]);
    for (const Filter& known : census.filters) {
      if (known.id == filter.id) return;
    }
    filter.name = name;
    filter.provider = parse_guid(f["provider"]);
    filter.flags = static_cast<UINT32>(std::stoul(f["flags"]));
    filter.layer = parse_guid(f["layer"]);
    filter.sublayer = parse_guid(f["sublayer"]);
    filter.weight_type = static_cast<UINT32>(std::stoul(f["weightType"]));
    filter.weight = std::stoull(f["weight"]);
    filter.action = static_cast<UINT32>(std::stoul(f["action"]));
    census.filters.push_back(std::move(filter));
  }
}

bool alive(DWORD pid) {
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (process == nullptr) return false;
  DWORD code = 0;
  const bool running = GetExitCodeProcess(process, &code) && code == STILL_ACTIVE;
  CloseHandle(process);
  return running;
}

Census engine_census() {
  Census census;
  for (const auto& [h, s] : g_sessions) {
    census.providers.insert(census.providers.end(), s.providers.begin(), s.providers.end());
    census.sublayers.insert(census.sublayers.end(), s.sublayers.begin(), s.sublayers.end());
    census.filters.insert(census.filters.end(), s.filters.begin(), s.filters.end());
  }
  census.providers.insert(census.providers.end(), g_static_providers.begin(), g_static_providers.end());
  census.sublayers.insert(census.sublayers.end(), g_static_sublayers.begin(), g_static_sublayers.end());
  census.filters.insert(census.filters.end(), g_static_filters.begin(), g_static_filters.end());
  const std::wstring dir = script_dir();
  if (dir.empty()) return census;
  WIN32_FIND_DATAW found{};
  HANDLE search = FindFirstFileW((dir + L"\\state-*.txt").c_str(), &found);
  if (search != INVALID_HANDLE_VALUE) {
    do {
      const DWORD pid = static_cast<DWORD>(std::wcstoul(found.cFileName + 6, nullptr, 10));
      if (pid == GetCurrentProcessId() || !alive(pid)) continue;
      std::ifstream in((dir + L"\\" + found.cFileName).c_str());
      for (std::string line; std::getline(in, line);) add_line(census, line);
    } while (FindNextFileW(search, &found));
    FindClose(search);
  }
  for (const std::string& line : read_lines(L"static.txt")) add_line(census, line);
  return census;
}

bool provider_known(const Session& s, const GUID& key) {
  for (const Provider& p : s.pending_providers) {
    if (IsEqualGUID(p.key, key)) return true;
  }
  for (const Provider& p : engine_census().providers) {
    if (IsEqualGUID(p.key, key)) return true;
  }
  return false;
}

bool refused_as_user() {
  const auto access = read_lines(L"access.txt");
  return !access.empty() && access[0] == "user";
}

// Open enumerations: what the engine held when each was made, and how far
// it has been read.
struct Enumeration {
  UINT64 engine;
  std::vector<Sublayer> sublayers;
  std::vector<Filter> filters;
  std::size_t next = 0;
};
std::map<UINT64, Enumeration> g_enumerations;
UINT64 g_next_enumeration = 0xE0E0;

Session* find_session(HANDLE engine) {
  auto it = g_sessions.find(reinterpret_cast<UINT64>(engine));
  return it == g_sessions.end() ? nullptr : &it->second;
}

// One call on a session, as the engine runs it: checked against the
// session's state, and inside a transaction, the session's explicit one or
// an implicit one that holds the engine's lock for this call alone.
class Call {
 public:
  enum class Kind { Read, Write };
  Call(HANDLE engine, Kind kind) : handle_(reinterpret_cast<UINT64>(engine)) {
    UINT32 wait = 0;
    {
      std::lock_guard<std::mutex> guard(g_lock);
      apply_tampering();
      settle_owed_release();
      Session* s = find_session(engine);
      if (s == nullptr) {
        status_ = ERROR_INVALID_HANDLE;
        return;
      }
      if (s->aborted) {
        status_ = s->aborted_status;
        return;
      }
      if (s->txn == Txn::ReadOnly && kind == Kind::Write) {
        status_ = FWP_E_INCOMPATIBLE_TXN;
        return;
      }
      if (s->txn != Txn::None) return;
      wait = s->txn_wait == 0 ? kDefaultTxnWait : s->txn_wait;
    }
    status_ = take_engine_lock(handle_, wait);
    implicit_ = status_ == ERROR_SUCCESS;
  }
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;
  ~Call() {
    if (implicit_) release_engine_lock();
  }
  DWORD status() const { return status_; }

 private:
  UINT64 handle_;
  DWORD status_ = ERROR_SUCCESS;
  bool implicit_ = false;
};

const Field* find_field(const GUID& key) {
  for (const Field& f : kConnectFields) {
    if (IsEqualGUID(f.key, key)) return &f;
  }
  return nullptr;
}

bool is_unsigned(UINT32 type) { return type >= FWP_UINT8 && type <= FWP_UINT64; }

// Whether a value of `type` is one the field takes at a layer of `v6`.
bool suits_field(FieldType field, UINT32 type, bool v6) {
  switch (field) {
    case FieldType::Address:
      return v6 ? type == FWP_V6_ADDR_MASK || type == FWP_BYTE_ARRAY16_TYPE
                : type == FWP_V4_ADDR_MASK || type == FWP_UINT32;
    case FieldType::AppId: return type == FWP_BYTE_BLOB_TYPE;
    case FieldType::UserId: return type == FWP_SECURITY_DESCRIPTOR_TYPE;
    case FieldType::Uint8: return type == FWP_UINT8;
    case FieldType::Uint16: return type == FWP_UINT16;
    case FieldType::Uint32: return type == FWP_UINT32;
    case FieldType::Uint64: return type == FWP_UINT64;
  }
  return false;
}

// Whether a match type compares values of `type`.
bool suits_match(UINT32 match, UINT32 type) {
  switch (match) {
    case FWP_MATCH_EQUAL:
    case FWP_MATCH_NOT_EQUAL: return type != FWP_RANGE_TYPE;
    case FWP_MATCH_GREATER:
    case FWP_MATCH_LESS:
    case FWP_MATCH_GREATER_OR_EQUAL:
    case FWP_MATCH_LESS_OR_EQUAL: return is_unsigned(type);
    case FWP_MATCH_RANGE: return type == FWP_RANGE_TYPE;
    case FWP_MATCH_FLAGS_ALL_SET:
    case FWP_MATCH_FLAGS_ANY_SET:
    case FWP_MATCH_FLAGS_NONE_SET: return is_unsigned(type);
    case FWP_MATCH_EQUAL_CASE_INSENSITIVE: return type == FWP_UNICODE_STRING_TYPE;
    default: return false;
  }
}

DWORD check_condition(const FWPM_FILTER_CONDITION0& in, bool v6, Condition& out) {
  out.field = in.fieldKey;
  out.match = in.matchType;
  out.type = in.conditionValue.type;
  const Field* field = find_field(in.fieldKey);
  if (field == nullptr) return FWP_E_CONDITION_NOT_FOUND;
  if (!suits_match(in.matchType, in.conditionValue.type)) return FWP_E_MATCH_TYPE_MISMATCH;
  UINT32 type = in.conditionValue.type;
  if (type == FWP_RANGE_TYPE) {
    const FWP_RANGE0* range = in.conditionValue.rangeValue;
    if (range == nullptr) return FWP_E_NULL_POINTER;
    if (range->valueLow.type != range->valueHigh.type) return FWP_E_TYPE_MISMATCH;
    type = range->valueLow.type;
  }
  if (!suits_field(field->type, type, v6)) return FWP_E_TYPE_MISMATCH;
  switch (in.conditionValue.type) {
    case FWP_BYTE_BLOB_TYPE: {
      const FWP_BYTE_BLOB* blob = in.conditionValue.byteBlob;
      if (blob == nullptr || (blob->size > 0 && blob->data == nullptr)) return FWP_E_NULL_POINTER;
      out.value.assign(blob->data, blob->data + blob->size);
      break;
    }
    case FWP_BYTE_ARRAY16_TYPE:
      if (in.conditionValue.byteArray16 == nullptr) return FWP_E_NULL_POINTER;
      out.value.assign(in.conditionValue.byteArray16->byteArray16, in.conditionValue.byteArray16->byteArray16 + 16);
      break;
    case FWP_V6_ADDR_MASK: {
      const FWP_V6_ADDR_AND_MASK* mask = in.conditionValue.v6AddrMask;
      if (mask == nullptr) return FWP_E_NULL_POINTER;
      if (mask->prefixLength > 128) return FWP_E_INVALID_NET_MASK;
      out.value.assign(mask->addr, mask->addr + 16);
      out.value.push_back(mask->prefixLength);
      break;
    }
    case FWP_UINT8: out.value = {in.conditionValue.uint8}; break;
    case FWP_UINT16:
      out.value = {static_cast<UINT8>(in.conditionValue.uint16 >> 8), static_cast<UINT8>(in.conditionValue.uint16)};
      break;
    default: break;  // kept by type only
  }
  return ERROR_SUCCESS;
}

void* allocate(std::size_t size) {
  void* block = HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, size);
  if (block != nullptr) g_allocations.insert(block);
  return block;
}

}  // namespace

extern "C" {

__declspec(dllexport) DWORD WINAPI
    FwpmEngineOpen0(const wchar_t* server, UINT32 authn, void* identity, const FWPM_SESSION0* session, HANDLE* engine) {
  std::lock_guard<std::mutex> guard(g_lock);
  if (DWORD fault = scripted_fault("FwpmEngineOpen0")) return fault;
  if (engine == nullptr) return FWP_E_NULL_POINTER;
  if (server != nullptr) return RPC_S_SERVER_UNAVAILABLE;  // remote engines are not simulated
  if (authn != kAuthnWinnt && authn != kAuthnDefault) return static_cast<DWORD>(RPC_S_UNKNOWN_AUTHN_SERVICE);
  (void)identity;
  apply_tampering();
  Session s{};
  if (session != nullptr) {
    if ((session->flags & ~kSessionDynamic) != 0) return FWP_E_INVALID_FLAGS;
    s.key = session->sessionKey;
    s.name = session->displayData.name ? session->displayData.name : L"";
    s.flags = session->flags;
    s.txn_wait = session->txnWaitTimeoutInMSec;
  }
  const UINT64 handle = g_next_handle++;
  g_sessions.emplace(handle, std::move(s));
  *engine = reinterpret_cast<HANDLE>(handle);
  write_state();
  return ERROR_SUCCESS;
}

__declspec(dllexport) DWORD WINAPI FwpmEngineClose0(HANDLE engine) {
  // Removing a dynamic session's objects is a change to the engine: it waits
  // for the engine's lock, as long as the session would for a call, and
  // closes the session anyway once that wait is over.
  bool locked = false;
  {
    UINT32 wait = 0;
    {
      std::lock_guard<std::mutex> guard(g_lock);
      Session* s = find_session(engine);
      if (s != nullptr && s->dynamic() && s->txn == Txn::None && !s->aborted &&
          (!s->sublayers.empty() || !s->filters.empty())) {
        wait = s->txn_wait == 0 ? kDefaultTxnWait : s->txn_wait;
      }
    }
    if (wait != 0) locked = take_engine_lock(reinterpret_cast<UINT64>(engine), wait) == ERROR_SUCCESS;
  }
  struct Unlock {
    bool locked;
    ~Unlock() {
      if (locked) release_engine_lock();
    }
  } const unlock{locked};
  std::lock_guard<std::mutex> guard(g_lock);
  if (DWORD fault = scripted_fault("FwpmEngineClose0")) return fault;
  // Closing the session discards its open transaction and, for a dynamic
  // session, every object it added; an aborted session is closed as well.
  settle_owed_release();
  Session* s = find_session(engine);
  if (s == nullptr) return ERROR_INVALID_HANDLE;
  end_transaction(reinterpret_cast<UINT64>(engine), *s);
  g_sessions.erase(reinterpret_cast<UINT64>(engine));
  std::erase_if(g_enumerations, [&](const auto& e) { return e.second.engine == reinterpret_cast<UINT64>(engine); });
  write_state();
  FILETIME now{};
  GetSystemTimePreciseAsFileTime(&now);
  append_line(L"closes.txt", "close " + std::to_string((static_cast<unsigned long long>(now.dwHighDateTime) << 32) |
                                                       now.dwLowDateTime));
  return ERROR_SUCCESS;
}

__declspec(dllexport) DWORD WINAPI FwpmTransactionBegin0(HANDLE engine, UINT32 flags) {
  {
    std::lock_guard<std::mutex> guard(g_lock);
    if (DWORD fault = scripted_fault("FwpmTransactionBegin0")) return fault;
    apply_tampering();
    Session* s = find_session(engine);
    if (s == nullptr) return ERROR_INVALID_HANDLE;
    if (s->aborted) return s->aborted_status;
    if (flags & ~kTxnReadOnly) return FWP_E_INVALID_FLAGS;
    if (s->txn != Txn::None) return FWP_E_TXN_IN_PROGRESS;
    if ((flags & kTxnReadOnly) == 0 && refused_as_user()) return ERROR_ACCESS_DENIED;
  }
  UINT32 wait = 0;
  {
    std::lock_guard<std::mutex> guard(g_lock);
    Session* s = find_session(engine);
    if (s == nullptr) return ERROR_INVALID_HANDLE;
    wait = s->txn_wait == 0 ? kDefaultTxnWait : s->txn_wait;
  }
  // Waited for without the process's own lock, so that the holder may go on.
  if (DWORD rc = take_engine_lock(reinterpret_cast<UINT64>(engine), wait)) return rc;
  std::lock_guard<std::mutex> guard(g_lock);
  Session* s = find_session(engine);
  if (s == nullptr) {
    release_engine_lock();
    return ERROR_INVALID_HANDLE;
  }
  s->txn = (flags & kTxnReadOnly) ? Txn::ReadOnly : Txn::ReadWrite;
  g_holder = reinterpret_cast<UINT64>(engine);
  g_holder_thread = GetCurrentThreadId();
  write_state();
  return ERROR_SUCCESS;
}

__declspec(dllexport) DWORD WINAPI FwpmTransactionCommit0(HANDLE engine) {
  std::lock_guard<std::mutex> guard(g_lock);
  if (DWORD fault = scripted_fault("FwpmTransactionCommit0")) return fault;
  apply_tampering();
  Session* s = find_session(engine);
  if (s == nullptr) return ERROR_INVALID_HANDLE;
  if (s->aborted) return s->aborted_status;
  if (s->txn == Txn::None) return FWP_E_NO_TXN_IN_PROGRESS;
  for (auto& p : s->pending_providers) take_effect(*s, std::move(p));
  for (auto& l : s->pending_sublayers) take_effect(*s, std::move(l));
  for (auto& f : s->pending_filters) take_effect(*s, std::move(f));
  end_transaction(reinterpret_cast<UINT64>(engine), *s);
  write_state();
  return ERROR_SUCCESS;
}

__declspec(dllexport) DWORD WINAPI FwpmTransactionAbort0(HANDLE engine) {
  std::lock_guard<std::mutex> guard(g_lock);
  if (DWORD fault = scripted_fault("FwpmTransactionAbort0")) return fault;
  apply_tampering();
  Session* s = find_session(engine);
  if (s == nullptr) return ERROR_INVALID_HANDLE;
  if (s->aborted) return s->aborted_status;
  if (s->txn == Txn::None) return FWP_E_NO_TXN_IN_PROGRESS;
  end_transaction(reinterpret_cast<UINT64>(engine), *s);
  write_state();
  return ERROR_SUCCESS;
}

__declspec(dllexport) DWORD WINAPI FwpmSubLayerAdd0(HANDLE engine, const FWPM_SUBLAYER0* sublayer, void* sd) {
  {
    std::lock_guard<std::mutex> guard(g_lock);
    if (DWORD fault = scripted_fault("FwpmSubLayerAdd0")) return fault;
  }
  const Call call(engine, Call::Kind::Write);
  if (call.status() != ERROR_SUCCESS) return call.status();
  std::lock_guard<std::mutex> guard(g_lock);
  Session* s = find_session(engine);
  if (s == nullptr) return ERROR_INVALID_HANDLE;
  if (sublayer == nullptr) return FWP_E_NULL_POINTER;
  if (sublayer->displayData.name == nullptr) return FWP_E_NULL_DISPLAY_NAME;
  (void)sd;
  if ((sublayer->flags & kSublayerPersistent) && s->dynamic()) return FWP_E_DYNAMIC_SESSION_IN_PROGRESS;
  if (sublayer_key_taken(sublayer->subLayerKey)) return FWP_E_ALREADY_EXISTS;
  Sublayer l{sublayer->subLayerKey, sublayer->displayData.name, sublayer->flags, sublayer->weight};
  if (s->txn != Txn::None) {
    s->pending_sublayers.push_back(std::move(l));
    return ERROR_SUCCESS;
  }
  take_effect(*s, std::move(l));
  write_state();
  return ERROR_SUCCESS;
}

__declspec(dllexport) DWORD WINAPI FwpmGetAppIdFromFileName0(const wchar_t* file, FWP_BYTE_BLOB** app_id) {
  std::lock_guard<std::mutex> guard(g_lock);
  if (DWORD fault = scripted_fault("FwpmGetAppIdFromFileName0")) return fault;
  if (file == nullptr || app_id == nullptr) return FWP_E_NULL_POINTER;
  // Only a drive path names a program here: the product must never pass a
  // "\\?\" or "\??\" form, a UNC path or a relative one. The platform
  // documents no code for that; this stand-in answers ERROR_INVALID_NAME.
  const std::wstring_view name(file);
  const bool drive_path = name.size() >= 3 && iswalpha(name[0]) && name[1] == L':' && name[2] == L'\\';
  if (!drive_path) return ERROR_INVALID_NAME;
  wchar_t full[MAX_PATH * 4];
  const DWORD length = GetFullPathNameW(file, MAX_PATH * 4, full, nullptr);
  if (length == 0 || length >= MAX_PATH * 4) return GetLastError();
  if (GetFileAttributesW(full) == INVALID_FILE_ATTRIBUTES) return GetLastError();
  // The platform's id is the lower-case device form of the path, with its
  // NUL: the drive as the system maps it ("C:" to "\Device\HarddiskVolume1").
  const wchar_t drive[] = {full[0], L':', L'\0'};
  wchar_t device[MAX_PATH];
  if (QueryDosDeviceW(drive, device, MAX_PATH) == 0) return GetLastError();
  std::wstring id = device;
  id += full + 2;
  for (wchar_t& c : id) c = static_cast<wchar_t>(towlower(c));
  if (const auto scripted = read_lines(L"appid.txt"); !scripted.empty()) {
    id.assign(scripted[0].begin(), scripted[0].end());
  }
  const std::size_t bytes = (id.size() + 1) * sizeof(wchar_t);
  auto* blob = static_cast<FWP_BYTE_BLOB*>(allocate(sizeof(FWP_BYTE_BLOB) + bytes));
  if (blob == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  blob->size = static_cast<UINT32>(bytes);
  blob->data = reinterpret_cast<UINT8*>(blob + 1);
  std::memcpy(blob->data, id.c_str(), bytes);
  *app_id = blob;
  write_state();
  return ERROR_SUCCESS;
}

__declspec(dllexport) DWORD WINAPI FwpmFilterAdd0(HANDLE engine, const FWPM_FILTER0* filter, void* sd, UINT64* id) {
  {
    std::lock_guard<std::mutex> guard(g_lock);
    if (DWORD fault = scripted_fault("FwpmFilterAdd0")) return fault;
  }
  const Call call(engine, Call::Kind::Write);
  if (call.status() != ERROR_SUCCESS) return call.status();
  std::lock_guard<std::mutex> guard(g_lock);
  Session* s = find_session(engine);
  if (s == nullptr) return ERROR_INVALID_HANDLE;
  if (filter == nullptr) return FWP_E_NULL_POINTER;
  (void)sd;
  if (filter->displayData.name == nullptr) return FWP_E_NULL_DISPLAY_NAME;
  const UINT32 flags = filter->flags;
  if ((flags & kFilterDisabled) || ((flags & kFilterPersistent) && (flags & kFilterBootTime))) {
    return FWP_E_INVALID_FLAGS;
  }
  if ((flags & kFilterPersistent) && s->dynamic()) return FWP_E_DYNAMIC_SESSION_IN_PROGRESS;
  const bool v6 = IsEqualGUID(filter->layerKey, kLayerConnectV6);
  if (!v6 && !IsEqualGUID(filter->layerKey, kLayerConnectV4)) return FWP_E_LAYER_NOT_FOUND;
  // The sublayer: this session's own, or a static one; another session's
  // dynamic sublayer would leave the filter behind when that session ends.
  bool own = false;
  for (const auto* list : {&s->sublayers, &s->pending_sublayers}) {
    for (const Sublayer& l : *list) own = own || IsEqualGUID(l.key, filter->subLayerKey);
  }
  bool static_one = false;
  for (const std::string& line : read_lines(L"static.txt")) {
    static_one = static_one || line.rfind("sublayer key=" + guid_text(filter->subLayerKey), 0) == 0;
  }
  if (!own && !static_one) {
    return sublayer_key_taken(filter->subLayerKey) ? FWP_E_LIFETIME_MISMATCH : FWP_E_SUBLAYER_NOT_FOUND;
  }
  const GUID zero{};
  if (!IsEqualGUID(filter->filterKey, zero) && filter_key_taken(filter->filterKey)) return FWP_E_ALREADY_EXISTS;
  if (filter->providerKey != nullptr && !provider_known(*s, *filter->providerKey)) return FWP_E_PROVIDER_NOT_FOUND;
  Filter f{};
  if (filter->providerKey != nullptr) f.provider = *filter->providerKey;
  switch (filter->weight.type) {
    case FWP_EMPTY: break;
    case FWP_UINT8:
      if (filter->weight.uint8 > 15) return FWP_E_INVALID_WEIGHT;
      f.weight = filter->weight.uint8;
      break;
    case FWP_UINT64:
      if (filter->weight.uint64 == nullptr) return FWP_E_NULL_POINTER;
      f.weight = *filter->weight.uint64;
      break;
    default: return FWP_E_INVALID_WEIGHT;
  }
  f.weight_type = filter->weight.type;
  const UINT32 action = filter->action.type;
  if (action != 0x1001 && action != 0x1002) return FWP_E_INVALID_ACTION_TYPE;
  if (filter->numFilterConditions > 0 && filter->filterCondition == nullptr) return FWP_E_NULL_POINTER;
  for (UINT32 i = 0; i < filter->numFilterConditions; ++i) {
    Condition c{};
    if (DWORD rc = check_condition(filter->filterCondition[i], v6, c)) return rc;
    f.conditions.push_back(std::move(c));
  }
  f.id = ++g_next_filter + (static_cast<UINT64>(GetCurrentProcessId()) << 24);
  f.key = filter->filterKey;
  if (IsEqualGUID(f.key, zero)) {
    // The engine picks a key of its own.
    f.key.Data1 = GetCurrentProcessId();
    f.key.Data2 = 0xf117;
    f.key.Data3 = 0x7e4a;
    const UINT32 n = ++g_next_key;
    std::memcpy(f.key.Data4, &n, sizeof n);
  }
  f.name = filter->displayData.name;
  f.flags = flags;
  f.layer = filter->layerKey;
  f.sublayer = filter->subLayerKey;
  f.action = action;
  if (id != nullptr) *id = f.id;
  if (s->txn != Txn::None) {
    s->pending_filters.push_back(std::move(f));
    return ERROR_SUCCESS;
  }
  take_effect(*s, std::move(f));
  write_state();
  return ERROR_SUCCESS;
}

__declspec(dllexport) DWORD WINAPI FwpmFilterGetById0(HANDLE engine, UINT64 id, FWPM_FILTER0** filter) {
  {
    std::lock_guard<std::mutex> guard(g_lock);
    if (DWORD fault = scripted_fault("FwpmFilterGetById0")) return fault;
  }
  const Call call(engine, Call::Kind::Read);
  if (call.status() != ERROR_SUCCESS) return call.status();
  std::lock_guard<std::mutex> guard(g_lock);
  if (find_session(engine) == nullptr) return ERROR_INVALID_HANDLE;
  if (filter == nullptr) return FWP_E_NULL_POINTER;
  const Filter* found = nullptr;
  for (const auto& [h, s] : g_sessions) {
    for (const Filter& f : s.filters) found = f.id == id ? &f : found;
  }
  for (const Filter& f : g_static_filters) found = f.id == id ? &f : found;
  if (found == nullptr) {
    write_state();
    return FWP_E_FILTER_NOT_FOUND;
  }
  // One block: the filter, its name, its weight, its conditions and values.
  std::size_t size = sizeof(FWPM_FILTER0) + sizeof(UINT64) + (found->name.size() + 1) * sizeof(wchar_t) +
                     found->conditions.size() * (sizeof(FWPM_FILTER_CONDITION0) + sizeof(FWP_BYTE_BLOB) + 8);
  for (const Condition& c : found->conditions) size += c.value.size() + 8;
  auto* block = static_cast<char*>(allocate(size));
  if (block == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  auto* out = reinterpret_cast<FWPM_FILTER0*>(block);
  char* next = block + sizeof(FWPM_FILTER0);
  auto take = [&next](std::size_t bytes) {
    char* at = next;
    next += (bytes + 7) & ~std::size_t{7};
    return at;
  };
  out->filterKey = found->key;
  out->displayData.name = reinterpret_cast<wchar_t*>(take((found->name.size() + 1) * sizeof(wchar_t)));
  std::memcpy(out->displayData.name, found->name.c_str(), (found->name.size() + 1) * sizeof(wchar_t));
  out->flags = found->flags;
  out->layerKey = found->layer;
  out->subLayerKey = found->sublayer;
  out->weight.type = static_cast<FWP_DATA_TYPE>(found->weight_type);
  if (found->weight_type == FWP_UINT64) {
    out->weight.uint64 = reinterpret_cast<UINT64*>(take(sizeof(UINT64)));
    *out->weight.uint64 = found->weight;
  } else if (found->weight_type == FWP_UINT8) {
    out->weight.uint8 = static_cast<UINT8>(found->weight);
  }
  out->numFilterConditions = static_cast<UINT32>(found->conditions.size());
  out->filterCondition =
      reinterpret_cast<FWPM_FILTER_CONDITION0*>(take(found->conditions.size() * sizeof(FWPM_FILTER_CONDITION0)));
  for (std::size_t i = 0; i < found->conditions.size(); ++i) {
    const Condition& c = found->conditions[i];
    FWPM_FILTER_CONDITION0& oc = out->filterCondition[i];
    oc.fieldKey = c.field;
    oc.matchType = static_cast<FWP_MATCH_TYPE>(c.match);
    oc.conditionValue.type = static_cast<FWP_DATA_TYPE>(c.type);
    char* value = take(c.value.size());
    std::memcpy(value, c.value.data(), c.value.size());
    if (c.type == FWP_BYTE_BLOB_TYPE) {
      auto* blob = reinterpret_cast<FWP_BYTE_BLOB*>(take(sizeof(FWP_BYTE_BLOB)));
      blob->size = static_cast<UINT32>(c.value.size());
      blob->data = reinterpret_cast<UINT8*>(value);
      oc.conditionValue.byteBlob = blob;
    } else if (c.type == FWP_V6_ADDR_MASK) {
      oc.conditionValue.v6AddrMask = reinterpret_cast<FWP_V6_ADDR_AND_MASK*>(value);
    } else {
      oc.conditionValue.byteArray16 = reinterpret_cast<FWP_BYTE_ARRAY16*>(value);
    }
  }
  out->action.type = found->action;
  out->filterId = found->id;
  *filter = out;
  write_state();
  return ERROR_SUCCESS;
}

__declspec(dllexport) void WINAPI FwpmFreeMemory0(void** p) {
  std::lock_guard<std::mutex> guard(g_lock);
  if (p == nullptr || *p == nullptr) return;
  if (g_allocations.erase(*p) == 1) HeapFree(GetProcessHeap(), 0, *p);
  *p = nullptr;
  write_state();
}

__declspec(dllexport) DWORD WINAPI FwpmProviderAdd0(HANDLE engine, const FWPM_PROVIDER0* provider, void* sd) {
  {
    std::lock_guard<std::mutex> guard(g_lock);
    if (DWORD fault = scripted_fault("FwpmProviderAdd0")) return fault;
  }
  const Call call(engine, Call::Kind::Write);
  if (call.status() != ERROR_SUCCESS) return call.status();
  std::lock_guard<std::mutex> guard(g_lock);
  Session* s = find_session(engine);
  if (s == nullptr) return ERROR_INVALID_HANDLE;
  if (provider == nullptr) return FWP_E_NULL_POINTER;
  if (provider->displayData.name == nullptr) return FWP_E_NULL_DISPLAY_NAME;
  (void)sd;
  if ((provider->flags & kProviderPersistent) && s->dynamic()) return FWP_E_DYNAMIC_SESSION_IN_PROGRESS;
  if (provider_known(*s, provider->providerKey)) return FWP_E_ALREADY_EXISTS;
  Provider p{provider->providerKey, provider->displayData.name};
  if (s->txn != Txn::None) {
    s->pending_providers.push_back(std::move(p));
    return ERROR_SUCCESS;
  }
  take_effect(*s, std::move(p));
  write_state();
  return ERROR_SUCCESS;
}

__declspec(dllexport) DWORD WINAPI FwpmProviderGetByKey0(HANDLE engine, const GUID* key, FWPM_PROVIDER0** provider) {
  {
    std::lock_guard<std::mutex> guard(g_lock);
    if (DWORD fault = scripted_fault("FwpmProviderGetByKey0")) return fault;
  }
  const Call call(engine, Call::Kind::Read);
  if (call.status() != ERROR_SUCCESS) return call.status();
  std::lock_guard<std::mutex> guard(g_lock);
  if (find_session(engine) == nullptr) return ERROR_INVALID_HANDLE;
  if (key == nullptr || provider == nullptr) return FWP_E_NULL_POINTER;
  for (const Provider& p : engine_census().providers) {
    if (!IsEqualGUID(p.key, *key)) continue;
    const std::size_t name_bytes = (p.name.size() + 1) * sizeof(wchar_t);
    auto* out = static_cast<FWPM_PROVIDER0*>(allocate(sizeof(FWPM_PROVIDER0) + name_bytes));
    if (out == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
    out->providerKey = p.key;
    out->displayData.name = reinterpret_cast<wchar_t*>(out + 1);
    std::memcpy(out->displayData.name, p.name.c_str(), name_bytes);
    *provider = out;
    write_state();
    return ERROR_SUCCESS;
  }
  return FWP_E_PROVIDER_NOT_FOUND;
}

}  // extern "C"

namespace {

// Makes an enumeration of what `pick` selects from the engine as it stands.
template <class Pick>
DWORD open_enumeration(HANDLE engine, HANDLE* handle, const char* function, Pick pick) {
  {
    std::lock_guard<std::mutex> guard(g_lock);
    if (DWORD fault = scripted_fault(function)) return fault;
  }
  const Call call(engine, Call::Kind::Read);
  if (call.status() != ERROR_SUCCESS) return call.status();
  std::lock_guard<std::mutex> guard(g_lock);
  if (find_session(engine) == nullptr) return ERROR_INVALID_HANDLE;
  if (handle == nullptr) return FWP_E_NULL_POINTER;
  // The engine grants its enumerate right to administrators.
  if (refused_as_user()) return ERROR_ACCESS_DENIED;
  Enumeration e{};
  e.engine = reinterpret_cast<UINT64>(engine);
  if (DWORD rc = pick(engine_census(), e)) return rc;
  const UINT64 id = g_next_enumeration++;
  g_enumerations.emplace(id, std::move(e));
  *handle = reinterpret_cast<HANDLE>(id);
  return ERROR_SUCCESS;
}

Enumeration* find_enumeration(HANDLE engine, HANDLE handle) {
  auto it = g_enumerations.find(reinterpret_cast<UINT64>(handle));
  if (it == g_enumerations.end() || it->second.engine != reinterpret_cast<UINT64>(engine)) return nullptr;
  return &it->second;
}

// The next `wanted` entries of an enumeration in one block, as the engine
// hands them out: an array of pointers, freed with FwpmFreeMemory0.
template <class Entry, class Object, class Size, class Fill>
DWORD next_entries(HANDLE engine, HANDLE handle, UINT32 wanted, Entry*** entries, UINT32* returned,
                   const char* function, std::vector<Object> Enumeration::*list, Size size, Fill fill) {
  {
    std::lock_guard<std::mutex> guard(g_lock);
    if (DWORD fault = scripted_fault(function)) return fault;
  }
  const Call call(engine, Call::Kind::Read);
  if (call.status() != ERROR_SUCCESS) return call.status();
  std::lock_guard<std::mutex> guard(g_lock);
  if (find_session(engine) == nullptr) return ERROR_INVALID_HANDLE;
  Enumeration* e = find_enumeration(engine, handle);
  if (e == nullptr) return ERROR_INVALID_HANDLE;
  if (entries == nullptr || returned == nullptr) return FWP_E_NULL_POINTER;
  const std::vector<Object>& objects = (*e).*list;
  const std::size_t count = std::min<std::size_t>(wanted, objects.size() - e->next);
  *entries = nullptr;
  *returned = 0;
  if (count == 0) return ERROR_SUCCESS;
  std::size_t bytes = count * sizeof(Entry*);
  for (std::size_t i = 0; i < count; ++i) bytes += size(objects[e->next + i]);
  char* block = static_cast<char*>(allocate(bytes));
  if (block == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  auto** array = reinterpret_cast<Entry**>(block);
  char* next = block + count * sizeof(Entry*);
  for (std::size_t i = 0; i < count; ++i) {
    const Object& object = objects[e->next + i];
    array[i] = reinterpret_cast<Entry*>(next);
    fill(object, *array[i], next + sizeof(Entry));
    next += size(object);
  }
  e->next += count;
  *entries = array;
  *returned = static_cast<UINT32>(count);
  write_state();
  return ERROR_SUCCESS;
}

DWORD close_enumeration(HANDLE engine, HANDLE handle, const char* function) {
  std::lock_guard<std::mutex> guard(g_lock);
  if (DWORD fault = scripted_fault(function)) return fault;
  if (find_enumeration(engine, handle) == nullptr) return ERROR_INVALID_HANDLE;
  g_enumerations.erase(reinterpret_cast<UINT64>(handle));
  return ERROR_SUCCESS;
}

std::size_t name_size(const std::wstring& name) { return ((name.size() + 1) * sizeof(wchar_t) + 7) & ~std::size_t{7}; }

}  // namespace

extern "C" {

__declspec(dllexport) DWORD WINAPI
    FwpmSubLayerCreateEnumHandle0(HANDLE engine, const FWPM_SUBLAYER_ENUM_TEMPLATE0* selection, HANDLE* handle) {
  // Sublayers carry no provider here, so a template naming one selects none.
  const bool by_provider = selection != nullptr && selection->providerKey != nullptr;
  return open_enumeration(engine, handle, "FwpmSubLayerCreateEnumHandle0", [&](const Census& c, Enumeration& e) {
    if (!by_provider) e.sublayers = c.sublayers;
    return static_cast<DWORD>(ERROR_SUCCESS);
  });
}

__declspec(dllexport) DWORD WINAPI
    FwpmSubLayerEnum0(HANDLE engine, HANDLE handle, UINT32 wanted, FWPM_SUBLAYER0*** entries, UINT32* returned) {
  return next_entries(
      engine, handle, wanted, entries, returned, "FwpmSubLayerEnum0", &Enumeration::sublayers,
      [](const Sublayer& l) { return sizeof(FWPM_SUBLAYER0) + name_size(l.name); },
      [](const Sublayer& l, FWPM_SUBLAYER0& out, char* extra) {
        out.subLayerKey = l.key;
        out.displayData.name = reinterpret_cast<wchar_t*>(extra);
        std::memcpy(out.displayData.name, l.name.c_str(), (l.name.size() + 1) * sizeof(wchar_t));
        out.flags = l.flags;
        out.weight = l.weight;
      });
}

__declspec(dllexport) DWORD WINAPI FwpmSubLayerDestroyEnumHandle0(HANDLE engine, HANDLE handle) {
  return close_enumeration(engine, handle, "FwpmSubLayerDestroyEnumHandle0");
}

__declspec(dllexport) DWORD WINAPI
    FwpmFilterCreateEnumHandle0(HANDLE engine, const FWPM_FILTER_ENUM_TEMPLATE0* selection, HANDLE* handle) {
  return open_enumeration(engine, handle, "FwpmFilterCreateEnumHandle0", [&](const Census& c, Enumeration& e) {
    if (selection != nullptr && !IsEqualGUID(selection->layerKey, kLayerConnectV6) &&
        !IsEqualGUID(selection->layerKey, kLayerConnectV4)) {
      return static_cast<DWORD>(FWP_E_LAYER_NOT_FOUND);
    }
    // Conditions in the template are not simulated: refused rather than ignored.
    if (selection != nullptr && selection->numFilterConditions != 0) return static_cast<DWORD>(ERROR_NOT_SUPPORTED);
    for (const Filter& f : c.filters) {
      if (selection == nullptr || IsEqualGUID(f.layer, selection->layerKey)) e.filters.push_back(f);
    }
    return static_cast<DWORD>(ERROR_SUCCESS);
  });
}

__declspec(dllexport) DWORD WINAPI
    FwpmFilterEnum0(HANDLE engine, HANDLE handle, UINT32 wanted, FWPM_FILTER0*** entries, UINT32* returned) {
  return next_entries(
      engine, handle, wanted, entries, returned, "FwpmFilterEnum0", &Enumeration::filters,
      [](const Filter& f) { return sizeof(FWPM_FILTER0) + sizeof(GUID) + sizeof(UINT64) + name_size(f.name); },
      [](const Filter& f, FWPM_FILTER0& out, char* extra) {
        const GUID none{};
        out.filterKey = f.key;
        out.filterId = f.id;
        out.flags = f.flags;
        out.layerKey = f.layer;
        out.subLayerKey = f.sublayer;
        out.action.type = f.action;
        if (!IsEqualGUID(f.provider, none)) {
          out.providerKey = reinterpret_cast<GUID*>(extra);
          *out.providerKey = f.provider;
        }
        extra += sizeof(GUID);
        out.weight.type = static_cast<FWP_DATA_TYPE>(f.weight_type);
        if (f.weight_type == FWP_UINT64) {
          out.weight.uint64 = reinterpret_cast<UINT64*>(extra);
          *out.weight.uint64 = f.weight;
        } else if (f.weight_type == FWP_UINT8) {
          out.weight.uint8 = static_cast<UINT8>(f.weight);
        }
        extra += sizeof(UINT64);
        out.displayData.name = reinterpret_cast<wchar_t*>(extra);
        std::memcpy(out.displayData.name, f.name.c_str(), (f.name.size() + 1) * sizeof(wchar_t));
      });
}

__declspec(dllexport) DWORD WINAPI FwpmFilterDestroyEnumHandle0(HANDLE engine, HANDLE handle) {
  return close_enumeration(engine, handle, "FwpmFilterDestroyEnumHandle0");
}

}  // extern "C"
