/*
 * Builds the IPv6 guard in one transaction, reads it back, and removes it by closing its session.
 * install_guard_with gives the engine handle to an Ipv6Guard before adding anything, so each later
 * early return closes it through the destructor. GUARD_FILTERS drives both the adding loop and
 * verify_guard, which pair by index: filter_ids[i] belongs to GUARD_FILTERS[i]. When a later
 * verify_guard fails, verify_inconclusive tells a busy engine from a lost guard.
 */
#include "guard/ipv6_guard_win.h"

#include <cwctype>
#include <utility>

#include "common/hex_text.h"
#include "common/win/dll_search_win.h"
#include "common/win/text_win.h"
#include "guard/filter_census_win.h"
#include "guard/guard_conflicts.h"
#include "logging/log_line_win.h"

namespace zel {

namespace {

std::string ids_text(const std::vector<UINT64>& ids) {
  std::string text = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) text += (i ? ", " : "") + std::to_string(ids[i]);
  return text + "]";
}

using wfp::EngineMemory;

constexpr std::size_t kConflictsNamed = 8;

// Other programs' filters that can let IPv6 past the guard, named once as
// it is installed: the guard cannot stop them, the operator can.
void log_conflicts(const wfp::Api& api, HANDLE engine) {
  auto read = read_guard_conflicts(api, engine);
  // A failed census is only logged: the guard is committed and verified by now and stays
  // installed.
  if (!read) {
    log_line("ipv6-guard: conflicts not read: " + read.error().message());
    return;
  }
  const std::vector<GuardConflict>& conflicts = *read;
  for (std::size_t i = 0; i < conflicts.size() && i < kConflictsNamed; ++i) {
    log_line("ipv6-guard: conflict: " + conflict_text(conflicts[i]));
  }
  // Twelve conflicts give eight named lines and then "4 more not named".
  if (conflicts.size() > kConflictsNamed) {
    log_line("ipv6-guard: conflict: " + std::to_string(conflicts.size() - kConflictsNamed) + " more not named");
  }
}

}  // namespace

// Leaves the other guard with a null engine, so its destructor neither closes nor logs anything
// and the handle keeps a single owner.
Ipv6Guard::Ipv6Guard(Ipv6Guard&& other) noexcept
    : filter_ids(std::move(other.filter_ids)),
      app_id(std::move(other.app_id)),
      api_(other.api_),
      engine_(std::exchange(other.engine_, nullptr)) {}

Ipv6Guard& Ipv6Guard::operator=(Ipv6Guard&& other) noexcept {
  if (this != &other) {
    // The session held so far must be closed before its handle is overwritten, or its filters
    // would stay in force with no handle left to remove them. The self check keeps a self-move
    // from releasing the guard.
    release();
    filter_ids = std::move(other.filter_ids);
    app_id = std::move(other.app_id);
    api_ = other.api_;
    engine_ = std::exchange(other.engine_, nullptr);
  }
  return *this;
}

Ipv6Guard::~Ipv6Guard() { release(); }

// Can run twice: release_guard calls it, and then the destructor of its parameter does, by which
// time the handle has been exchanged for null. The handle is given up whatever status the close
// returns.
void Ipv6Guard::release() {
  if (engine_ != nullptr) {
    // The dynamic session takes its sublayer and filters with it.
    const DWORD status = api_->engine_close(std::exchange(engine_, nullptr));
    log_line("ipv6-guard: released filters=" + ids_text(filter_ids) + " closeStatus=0x" + hex_text(status, 8));
  }
  filter_ids.clear();
}

void release_guard(Ipv6Guard guard) { guard.release(); }

// rpcrt4.dll is bound when the first guard needs a key, as the filtering
// platform's library is: an idle helper never loads it. A library or
// function that cannot be bound fails as UuidCreate would, with its code.
RPC_STATUS create_uuid(UUID* uuid) {
  using Function = RPC_STATUS(RPC_ENTRY*)(UUID*);
  struct Bound {
    Function function = nullptr;
    DWORD error = ERROR_SUCCESS;
  };
  // Bound once, by the first caller, while concurrent callers wait for it. The outcome is kept
  // either way, so after a failed binding later calls return the same code.
  static const Bound bound = []() -> Bound {
    auto library = win::load_system_library(L"rpcrt4.dll");
    if (!library) {
      const DWORD code = library.error().os_code().value_or(ERROR_MOD_NOT_FOUND);
      // A zero code must not get through: create_uuid would return it as RPC_S_OK, and the caller
      // would use a key that was never written.
      return {nullptr, code != ERROR_SUCCESS ? code : static_cast<DWORD>(ERROR_MOD_NOT_FOUND)};
    }
    const auto function = win::find_function<Function>(library->get(), "UuidCreate");
    if (function == nullptr) return {nullptr, ERROR_PROC_NOT_FOUND};
    (void)library->take();  // kept for the life of the process
    return {function};
  }();
  if (bound.function == nullptr) return static_cast<RPC_STATUS>(bound.error);
  return bound.function(uuid);
}

Status probe_guard_rights() {
  auto session = wfp::open_dynamic_session(GUARD_DISPLAY_NAME);
  if (!session) return std::move(session).error();
  // Closing the session discards the transaction: nothing is changed.
  if (const DWORD rc = session->api().transaction_begin(session->get(), 0); rc != ERROR_SUCCESS) {
    return wfp::step_error("transaction-begin", rc, "FwpmTransactionBegin0");
  }
  return {};
}

Result<Ipv6Guard> install_guard(const std::filesystem::path& core_path) {
  return install_guard_with(core_path, &create_uuid);
}

Result<Ipv6Guard> install_guard_with(const std::filesystem::path& core_path, RPC_STATUS (*create_uuid)(UUID*)) {
  // The engine's structures take a non-const pointer, hence a copy, which has to outlive the add
  // calls below.
  std::wstring name = GUARD_DISPLAY_NAME;
  auto session = wfp::open_dynamic_session(GUARD_DISPLAY_NAME);
  if (!session) return std::move(session).error();
  const wfp::Api& api = session->api();
  // The session object gives the handle up here, so nothing that can return may come between this
  // line and the guard's construction.
  const HANDLE engine = session->take();
  // From here on the guard owns the session; a failure releases it on return.
  Ipv6Guard guard(api, engine);

  // The sublayer and filters take effect together at the commit, so the block is never in force
  // without the core's permit. A return before the commit discards them with the session.
  if (const DWORD rc = api.transaction_begin(engine, 0); rc != ERROR_SUCCESS)
    return wfp::step_error("transaction-begin", rc, "FwpmTransactionBegin0");

  FWPM_SUBLAYER0 sublayer{};
  const RPC_STATUS uuid = create_uuid(&sublayer.subLayerKey);
  // A UUID known to be unique only on this computer will do, since the key names a sublayer in
  // this machine's engine.
  if (uuid != RPC_S_OK && uuid != RPC_S_UUID_LOCAL_ONLY) {
    return Error("ipv6-guard UUID failed: " + std::to_string(static_cast<std::int32_t>(uuid)));
  }
  sublayer.displayData.name = name.data();
  sublayer.weight = GUARD_SUBLAYER_WEIGHT;
  if (const DWORD rc = api.sublayer_add(engine, &sublayer, nullptr); rc != ERROR_SUCCESS) {
    return wfp::step_error("sublayer-add", rc, "FwpmSubLayerAdd0");
  }

  const std::wstring core = core_path.native();
  // The core's filter condition points into this blob, so it has to live until that filter is
  // added.
  EngineMemory<FWP_BYTE_BLOB> app_id(api);
  if (const DWORD rc = api.app_id_from_file_name(core.c_str(), app_id.put()); rc != ERROR_SUCCESS) {
    return wfp::step_error("core-app-id", rc, "FwpmGetAppIdFromFileName0");
  }

  std::array<FWP_V6_ADDR_AND_MASK, 4> exceptions = GUARD_LOCAL_EXCEPTIONS;
  // Within the sublayer the matching filter of highest weight decides. The core connecting to an
  // external address matches 300 and 100 and is permitted, while another program matches only 100
  // and is blocked. For a link-local destination that program also matches 200 and gets through.
  for (const GuardFilter& spec : GUARD_FILTERS) {
    UINT64 weight = spec.weight;
    FWPM_FILTER_CONDITION0 condition{};
    condition.matchType = FWP_MATCH_EQUAL;
    if (spec.condition == GuardFilter::Condition::CoreAppId) {
      condition.fieldKey = wfp::CONDITION_ALE_APP_ID;
      condition.conditionValue.type = FWP_BYTE_BLOB_TYPE;
      condition.conditionValue.byteBlob = app_id.get();
    } else if (spec.condition == GuardFilter::Condition::LocalException) {
      condition.fieldKey = wfp::CONDITION_IP_REMOTE_ADDRESS;
      condition.conditionValue.type = FWP_V6_ADDR_MASK;
      condition.conditionValue.v6AddrMask = &exceptions[spec.exception];
    }
    FWPM_FILTER0 filter{};
    filter.displayData.name = name.data();
    filter.layerKey = wfp::LAYER_ALE_AUTH_CONNECT_V6;
    filter.subLayerKey = sublayer.subLayerKey;
    filter.weight.type = FWP_UINT64;
    filter.weight.uint64 = &weight;
    // The block filter has no condition and so matches every connection at the layer. Its
    // condition structure has no field set and must not be passed.
    filter.numFilterConditions = spec.condition == GuardFilter::Condition::None ? 0 : 1;
    filter.filterCondition = filter.numFilterConditions ? &condition : nullptr;
    // The filter's flags stay zero, so these permits keep the action right and guard_conflicts
    // skips them, although their sublayer has the weight it looks for.
    filter.action.type = spec.action;
    UINT64 id = 0;
    if (const DWORD rc = api.filter_add(engine, &filter, nullptr, &id); rc != ERROR_SUCCESS) {
      return wfp::step_error("filter-add", rc, "FwpmFilterAdd0");
    }
    // Ids are appended in table order, which verify_guard depends on.
    guard.filter_ids.push_back(id);
  }

  if (const DWORD rc = api.transaction_commit(engine); rc != ERROR_SUCCESS)
    return wfp::step_error("transaction-commit", rc, "FwpmTransactionCommit0");
  if (auto verified = verify_guard(guard); !verified) return std::move(verified).error();

  // Kept as text because the blob is freed on return, and image_differs_from_app_id needs the id
  // later.
  guard.app_id = app_id_text(*app_id.get());
  log_line("ipv6-guard: installed mode=dynamic scope=external-ipv6 core=" + win::to_utf8(core) +
           " localExceptions=loopback,link-local,ULA,multicast filters=" + ids_text(guard.filter_ids) +
           " app_id=" + guard.app_id);
  log_conflicts(api, engine);
  return guard;
}

std::string app_id_text(const FWP_BYTE_BLOB& app_id) {
  // UTF-16 with its NUL, as the engine makes it; an odd size is not text.
  if (app_id.data == nullptr || app_id.size % 2 != 0) return "?";
  // The size is in bytes: a 10-byte blob gives five units, and dropping the final NUL leaves four
  // characters.
  std::wstring text(reinterpret_cast<const wchar_t*>(app_id.data), app_id.size / 2);
  while (!text.empty() && text.back() == L'\0') text.pop_back();
  return win::to_utf8(text);
}

std::optional<std::string> image_differs_from_app_id(const Ipv6Guard& guard, HANDLE process) {
  constexpr DWORD kNativeName = 0x1;  // PROCESS_NAME_NATIVE
  std::wstring image(32768, L'\0');
  // Goes in as the buffer's capacity in characters and comes back as the name's length without the
  // NUL, to which the buffer is then cut.
  DWORD size = static_cast<DWORD>(image.size());
  if (!QueryFullProcessImageNameW(process, kNativeName, image.data(), &size)) return std::string("?");
  image.resize(size);
  const std::wstring id = win::to_wide(guard.app_id);
  // An ordinal comparison depends on no locale. If the call itself fails it returns 0, which
  // counts as a difference.
  if (CompareStringOrdinal(image.c_str(), static_cast<int>(image.size()), id.c_str(), static_cast<int>(id.size()),
                           TRUE) == CSTR_EQUAL) {
    return std::nullopt;
  }
  // Lower-cased like the engine's own ids, so that the two names can be compared by eye.
  for (wchar_t& c : image) c = static_cast<wchar_t>(towlower(c));
  return win::to_utf8(image);
}

Status verify_guard(const Ipv6Guard& guard) {
  // Makes the indexing below valid. A released guard, whose ids are cleared, also ends here,
  // before its null engine handle is used.
  if (guard.filter_ids.size() != GUARD_FILTERS.size()) return Error("ipv6-guard incomplete filter set");
  for (std::size_t i = 0; i < GUARD_FILTERS.size(); ++i) {
    const UINT64 id = guard.filter_ids[i];
    EngineMemory<FWPM_FILTER0> filter(guard.api());
    // A filter that was deleted shows up as a failure of this call, with a code
    // verify_inconclusive does not list.
    if (const DWORD rc = guard.api().filter_get_by_id(guard.engine(), id, filter.put()); rc != ERROR_SUCCESS) {
      return wfp::step_error("filter-verify", rc, "FwpmFilterGetById0");
    }
    const GuardFilter& spec = GUARD_FILTERS[i];
    const UINT32 conditions = spec.condition == GuardFilter::Condition::None ? 0 : 1;
    const FWPM_FILTER0* f = filter.get();
    // The null test has to come first, as the others read through the pointer.
    if (f == nullptr || (f->flags & wfp::FILTER_FLAG_DISABLED) != 0 || f->action.type != spec.action ||
        f->numFilterConditions != conditions) {
      return Error("ipv6-guard filter changed id=" + std::to_string(id));
    }
  }
  return {};
}

// Only codes of the form 0x8007xxxx are unwrapped: 0x800706BB becomes 0x6BB,
// RPC_S_SERVER_TOO_BUSY, and is inconclusive, while 0x800706BA becomes RPC_S_SERVER_UNAVAILABLE
// and is not. FWP_E_TIMEOUT belongs to another facility, so it is compared whole.
bool verify_inconclusive(const Error& error) {
  const auto code = error.os_code();
  if (!code) return false;
  // A platform code may come as such or wrapped as an HRESULT.
  const std::uint32_t win32 = (*code & 0xFFFF0000u) == 0x80070000u ? (*code & 0xFFFFu) : *code;
  // An engine that stopped or restarted (RPC_S_SERVER_UNAVAILABLE,
  // EPT_S_NOT_REGISTERED, RPC_S_CALL_FAILED, RPC_S_COMM_FAILURE, or
  // FWP_E_SESSION_ABORTED) took every dynamic session's filters with it:
  // that is a lost guard, not an open question.
  switch (win32) {
    case static_cast<std::uint32_t>(FWP_E_TIMEOUT):  // another program holds the engine's lock
    case RPC_S_OUT_OF_RESOURCES:
    case RPC_S_SERVER_TOO_BUSY:
    case RPC_S_CALL_CANCELLED:
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
    case ERROR_NO_SYSTEM_RESOURCES:
    case ERROR_NOT_ENOUGH_QUOTA: return true;
    // A code not listed counts as a lost guard, so a new case belongs above only if the filters
    // can outlast that failure.
    default: return false;
  }
}

}  // namespace zel
