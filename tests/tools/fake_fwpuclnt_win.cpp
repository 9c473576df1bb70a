// A simulated filtering engine: a fwpuclnt.dll of our own with the calls the
// IPv6 guard makes, installed only into the test Wine prefix (Wine has no
// filtering platform). It behaves as the platform does where the guard can
// observe it: sessions with handles; dynamic objects that vanish with their
// session or their process; transactions (objects take effect at commit, an
// open transaction dies with its session); ids assigned here; copies handed
// out to be freed with FwpmFreeMemory0; checks of what it is given, with the
// platform's error codes.
//
// Scripted and observed through the folder named by ZEL_FAKE_WFP_DIR:
//   faults.txt       "FUNCTION N CODE": the Nth call of FUNCTION in a process fails with CODE
//                    (counted from the last change of the file)
//   tamper.txt       "delete ID" | "disable ID" | "action ID CODE" | "conditions ID N",
//                    applied to committed filters as another administrator tool would
//   state-{pid}.txt  every live object of the process, rewritten at each change
//
// Built a second time with ZEL_PLANTED as the copy a user might plant beside
// a program: it also leaves "loaded-{pid}.txt" beside itself when loaded.
#include <windows.h>

#include <fwpmtypes.h>
#include <fwptypes.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr UINT32 kDynamic = 0x1;
constexpr UINT32 kAuthnWinnt = 10;
constexpr UINT32 kAuthnDefault = 0xFFFFFFFF;
constexpr GUID kLayerConnectV6 = {0x4a72393b, 0x319f, 0x44bc, {0x84, 0xc3, 0xba, 0x54, 0xdc, 0xb3, 0xb6, 0xb4}};
constexpr GUID kLayerConnectV4 = {0xc38d57d1, 0x05a7, 0x4c33, {0x90, 0x4f, 0x7f, 0xbc, 0xee, 0xe6, 0x0e, 0x82}};
constexpr GUID kConditionAppId = {0xd78e1e87, 0x8644, 0x4ea5, {0x94, 0x37, 0xd8, 0x09, 0xec, 0xef, 0xc9, 0x71}};
constexpr GUID kConditionRemoteAddress = {0xb235ae9a, 0x1d64, 0x49b8, {0xa4, 0x4c, 0x5f, 0xf3, 0xd9, 0x09, 0x50, 0x45}};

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

struct Session {
  GUID key;
  std::wstring name;
  UINT32 flags;
  UINT32 txn_wait;
  bool in_transaction = false;
  std::vector<Sublayer> sublayers, pending_sublayers;
  std::vector<Filter> filters, pending_filters;
};

std::mutex g_lock;
std::map<UINT64, Session> g_sessions;
UINT64 g_next_handle = 0x5E55;
UINT64 g_next_filter = 0;
std::map<std::string, int> g_calls;
std::set<void*> g_allocations;

std::wstring script_dir() {
  wchar_t buffer[2048];
  const DWORD n = GetEnvironmentVariableW(L"ZEL_FAKE_WFP_DIR", buffer, 2048);
  return n > 0 && n < 2048 ? std::wstring(buffer, n) : std::wstring();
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

void apply_tampering() {
  for (const std::string& line : read_lines(L"tamper.txt")) {
    std::istringstream in(line);
    std::string verb;
    UINT64 id = 0;
    std::string value;
    in >> verb >> id >> value;
    for (auto& [handle, session] : g_sessions) {
      for (auto it = session.filters.begin(); it != session.filters.end(); ++it) {
        if (it->id != id) continue;
        if (verb == "delete") {
          session.filters.erase(it);
          break;
        }
        if (verb == "disable") it->flags |= 0x20;
        if (verb == "action") it->action = static_cast<UINT32>(std::stoul(value, nullptr, 0));
        if (verb == "conditions") it->conditions.resize(std::stoul(value));
        break;
      }
    }
  }
}

void write_state() {
  const std::wstring dir = script_dir();
  if (dir.empty()) return;
  std::ostringstream out;
  for (const auto& [handle, s] : g_sessions) {
    out << "session key=" << guid_text(s.key) << " name=" << narrow(s.name) << " flags=" << s.flags
        << " txnWait=" << s.txn_wait << "\n";
    for (const Sublayer& l : s.sublayers) {
      out << "sublayer key=" << guid_text(l.key) << " name=" << narrow(l.name) << " flags=" << l.flags
          << " weight=" << l.weight << "\n";
    }
    for (const Filter& f : s.filters) {
      out << "filter id=" << f.id << " name=" << narrow(f.name) << " flags=" << f.flags
          << " layer=" << guid_text(f.layer) << " sublayer=" << guid_text(f.sublayer) << " weightType=" << f.weight_type
          << " weight=" << f.weight << " action=" << f.action << " conditions=" << f.conditions.size();
      for (const Condition& c : f.conditions) {
        out << " field=" << guid_text(c.field) << " match=" << c.match << " type=" << c.type
            << " value=" << hex(c.value);
      }
      out << "\n";
    }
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

Session* find_session(HANDLE engine) {
  auto it = g_sessions.find(reinterpret_cast<UINT64>(engine));
  return it == g_sessions.end() ? nullptr : &it->second;
}

bool layer_known(const GUID& layer) {
  return IsEqualGUID(layer, kLayerConnectV6) || IsEqualGUID(layer, kLayerConnectV4);
}

void* allocate(std::size_t size) {
  void* block = HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, size);
  if (block != nullptr) g_allocations.insert(block);
  return block;
}

DWORD check_condition(const FWPM_FILTER_CONDITION0& in, Condition& out) {
  out.field = in.fieldKey;
  out.match = in.matchType;
  out.type = in.conditionValue.type;
  if (in.matchType > FWP_MATCH_NOT_EQUAL) return FWP_E_MATCH_TYPE_MISMATCH;
  if (IsEqualGUID(in.fieldKey, kConditionAppId)) {
    if (in.conditionValue.type != FWP_BYTE_BLOB_TYPE) return FWP_E_TYPE_MISMATCH;
    const FWP_BYTE_BLOB* blob = in.conditionValue.byteBlob;
    if (blob == nullptr || (blob->size > 0 && blob->data == nullptr)) return FWP_E_NULL_POINTER;
    out.value.assign(blob->data, blob->data + blob->size);
    return ERROR_SUCCESS;
  }
  if (IsEqualGUID(in.fieldKey, kConditionRemoteAddress)) {
    if (in.conditionValue.type != FWP_V6_ADDR_MASK && in.conditionValue.type != FWP_BYTE_ARRAY16_TYPE) {
      return FWP_E_TYPE_MISMATCH;
    }
    if (in.conditionValue.type == FWP_BYTE_ARRAY16_TYPE) {
      if (in.conditionValue.byteArray16 == nullptr) return FWP_E_NULL_POINTER;
      out.value.assign(in.conditionValue.byteArray16->byteArray16, in.conditionValue.byteArray16->byteArray16 + 16);
      return ERROR_SUCCESS;
    }
    const FWP_V6_ADDR_AND_MASK* mask = in.conditionValue.v6AddrMask;
    if (mask == nullptr) return FWP_E_NULL_POINTER;
    if (mask->prefixLength > 128) return FWP_E_INVALID_NET_MASK;
    out.value.assign(mask->addr, mask->addr + 16);
    out.value.push_back(mask->prefixLength);
    return ERROR_SUCCESS;
  }
  return FWP_E_CONDITION_NOT_FOUND;
}

}  // namespace

#ifdef ZEL_PLANTED
extern "C" BOOL WINAPI DllMain(HINSTANCE self, DWORD reason, void*) {
  if (reason != DLL_PROCESS_ATTACH) return TRUE;
  wchar_t path[MAX_PATH];
  const DWORD length = GetModuleFileNameW(self, path, MAX_PATH);
  std::wstring marker(path, length);
  marker.resize(marker.rfind(L'\\') + 1);
  marker += L"loaded-" + std::to_wstring(GetCurrentProcessId()) + L".txt";
  HANDLE file = CreateFileW(marker.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
  return TRUE;
}
#endif

extern "C" {

__declspec(dllexport) DWORD WINAPI
    FwpmEngineOpen0(const wchar_t* server, UINT32 authn, void* identity, const FWPM_SESSION0* session, HANDLE* engine) {
  std::lock_guard<std::mutex> guard(g_lock);
  if (DWORD fault = scripted_fault("FwpmEngineOpen0")) return fault;
  if (engine == nullptr) return FWP_E_NULL_POINTER;
  if (server != nullptr) return RPC_S_SERVER_UNAVAILABLE;  // remote engines are not simulated
  if (authn != kAuthnWinnt && authn != kAuthnDefault) return static_cast<DWORD>(RPC_S_UNKNOWN_AUTHN_SERVICE);
  (void)identity;
  Session s{};
  if (session != nullptr) {
    if ((session->flags & ~kDynamic) != 0) return FWP_E_INVALID_FLAGS;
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
  std::lock_guard<std::mutex> guard(g_lock);
  if (DWORD fault = scripted_fault("FwpmEngineClose0")) return fault;
  // Closing the session discards its open transaction and, for a dynamic
  // session, every object it added.
  if (g_sessions.erase(reinterpret_cast<UINT64>(engine)) == 0) return ERROR_INVALID_HANDLE;
  write_state();
  return ERROR_SUCCESS;
}

__declspec(dllexport) DWORD WINAPI FwpmTransactionBegin0(HANDLE engine, UINT32 flags) {
  std::lock_guard<std::mutex> guard(g_lock);
  if (DWORD fault = scripted_fault("FwpmTransactionBegin0")) return fault;
  Session* s = find_session(engine);
  if (s == nullptr) return ERROR_INVALID_HANDLE;
  if (flags & ~1u) return FWP_E_INVALID_FLAGS;
  if (s->in_transaction) return FWP_E_TXN_IN_PROGRESS;
  s->in_transaction = true;
  return ERROR_SUCCESS;
}

__declspec(dllexport) DWORD WINAPI FwpmTransactionCommit0(HANDLE engine) {
  std::lock_guard<std::mutex> guard(g_lock);
  if (DWORD fault = scripted_fault("FwpmTransactionCommit0")) return fault;
  Session* s = find_session(engine);
  if (s == nullptr) return ERROR_INVALID_HANDLE;
  if (!s->in_transaction) return FWP_E_NO_TXN_IN_PROGRESS;
  for (auto& l : s->pending_sublayers) s->sublayers.push_back(std::move(l));
  for (auto& f : s->pending_filters) s->filters.push_back(std::move(f));
  s->pending_sublayers.clear();
  s->pending_filters.clear();
  s->in_transaction = false;
  write_state();
  return ERROR_SUCCESS;
}

__declspec(dllexport) DWORD WINAPI FwpmSubLayerAdd0(HANDLE engine, const FWPM_SUBLAYER0* sublayer, void* sd) {
  std::lock_guard<std::mutex> guard(g_lock);
  if (DWORD fault = scripted_fault("FwpmSubLayerAdd0")) return fault;
  Session* s = find_session(engine);
  if (s == nullptr) return ERROR_INVALID_HANDLE;
  if (sublayer == nullptr) return FWP_E_NULL_POINTER;
  if (sublayer->displayData.name == nullptr) return FWP_E_NULL_DISPLAY_NAME;
  (void)sd;
  for (const auto& [h, other] : g_sessions) {
    for (const auto* list : {&other.sublayers, &other.pending_sublayers}) {
      for (const Sublayer& l : *list) {
        if (IsEqualGUID(l.key, sublayer->subLayerKey)) return FWP_E_ALREADY_EXISTS;
      }
    }
  }
  Sublayer l{sublayer->subLayerKey, sublayer->displayData.name, sublayer->flags, sublayer->weight};
  (s->in_transaction ? s->pending_sublayers : s->sublayers).push_back(l);
  if (!s->in_transaction) write_state();
  return ERROR_SUCCESS;
}

__declspec(dllexport) DWORD WINAPI FwpmGetAppIdFromFileName0(const wchar_t* file, FWP_BYTE_BLOB** app_id) {
  std::lock_guard<std::mutex> guard(g_lock);
  if (DWORD fault = scripted_fault("FwpmGetAppIdFromFileName0")) return fault;
  if (file == nullptr || app_id == nullptr) return FWP_E_NULL_POINTER;
  wchar_t full[MAX_PATH * 4];
  const DWORD length = GetFullPathNameW(file, MAX_PATH * 4, full, nullptr);
  if (length == 0 || length >= MAX_PATH * 4) return GetLastError();
  if (GetFileAttributesW(full) == INVALID_FILE_ATTRIBUTES) return GetLastError();
  // The platform's id is the lower-case device form of the path, with its NUL.
  std::wstring id = L"\\device\\harddiskvolume1";
  id += full + 2;
  for (wchar_t& c : id) c = static_cast<wchar_t>(towlower(c));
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
  std::lock_guard<std::mutex> guard(g_lock);
  if (DWORD fault = scripted_fault("FwpmFilterAdd0")) return fault;
  Session* s = find_session(engine);
  if (s == nullptr) return ERROR_INVALID_HANDLE;
  if (filter == nullptr) return FWP_E_NULL_POINTER;
  (void)sd;
  if (filter->displayData.name == nullptr) return FWP_E_NULL_DISPLAY_NAME;
  if (!layer_known(filter->layerKey)) return FWP_E_LAYER_NOT_FOUND;
  bool sublayer_found = false;
  for (const auto& [h, other] : g_sessions) {
    for (const auto* list : {&other.sublayers, &other.pending_sublayers}) {
      for (const Sublayer& l : *list) sublayer_found = sublayer_found || IsEqualGUID(l.key, filter->subLayerKey);
    }
  }
  if (!sublayer_found) return FWP_E_SUBLAYER_NOT_FOUND;
  Filter f{};
  switch (filter->weight.type) {
    case FWP_EMPTY: break;
    case FWP_UINT8: f.weight = filter->weight.uint8; break;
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
    if (DWORD rc = check_condition(filter->filterCondition[i], c)) return rc;
    f.conditions.push_back(std::move(c));
  }
  f.id = ++g_next_filter + (static_cast<UINT64>(GetCurrentProcessId()) << 24);
  f.key = filter->filterKey;
  f.name = filter->displayData.name;
  f.flags = filter->flags;
  f.layer = filter->layerKey;
  f.sublayer = filter->subLayerKey;
  f.action = action;
  if (id != nullptr) *id = f.id;
  (s->in_transaction ? s->pending_filters : s->filters).push_back(std::move(f));
  if (!s->in_transaction) write_state();
  return ERROR_SUCCESS;
}

__declspec(dllexport) DWORD WINAPI FwpmFilterGetById0(HANDLE engine, UINT64 id, FWPM_FILTER0** filter) {
  std::lock_guard<std::mutex> guard(g_lock);
  if (DWORD fault = scripted_fault("FwpmFilterGetById0")) return fault;
  if (find_session(engine) == nullptr) return ERROR_INVALID_HANDLE;
  if (filter == nullptr) return FWP_E_NULL_POINTER;
  apply_tampering();
  const Filter* found = nullptr;
  for (const auto& [h, s] : g_sessions) {
    for (const Filter& f : s.filters) found = f.id == id ? &f : found;
  }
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

}  // extern "C"
