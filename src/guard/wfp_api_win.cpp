/*
 * Binds the filtering platform's functions by name and opens engine sessions through the resulting
 * table. open_dynamic_session asks api() for the table; the first call there runs bind_api and
 * keeps the outcome, success or failure, for later callers. Failures of both binding and opening
 * go through step_error, so they share the step name and differ in code and call.
 */
#include "guard/wfp_api_win.h"

#include <string>

#include "common/hex_text.h"
#include "common/win/dll_search_win.h"
#include "guard/wfp_defs_win.h"

namespace zel::wfp {

namespace {

// `Function` is deduced from the slot, so the pointer takes the type the Api member declares. The
// compiler cannot tell whether `name` belongs to that member, so the two must be kept paired by
// hand.
template <class Function>
bool resolve(HMODULE library, const char* name, Function& slot) {
  slot = win::find_function<Function>(library, name);
  return slot != nullptr;
}

}  // namespace

Result<const Api*, DWORD> bind_api(const wchar_t* library) {
  auto loaded = win::load_system_library(library);
  if (!loaded) return loaded.error().os_code().value_or(ERROR_MOD_NOT_FOUND);
  const HMODULE module = loaded->get();
  Api api{};
  // The chain stops at the first absent name and leaves later slots null, so a partly filled table
  // must not get past the check below.
  const bool complete = resolve(module, "FwpmEngineOpen0", api.engine_open) &&
                        resolve(module, "FwpmEngineClose0", api.engine_close) &&
                        resolve(module, "FwpmTransactionBegin0", api.transaction_begin) &&
                        resolve(module, "FwpmTransactionCommit0", api.transaction_commit) &&
                        resolve(module, "FwpmSubLayerAdd0", api.sublayer_add) &&
                        resolve(module, "FwpmGetAppIdFromFileName0", api.app_id_from_file_name) &&
                        resolve(module, "FwpmFilterAdd0", api.filter_add) &&
                        resolve(module, "FwpmFilterGetById0", api.filter_get_by_id) &&
                        resolve(module, "FwpmFreeMemory0", api.free_memory) &&
                        resolve(module, "FwpmSubLayerCreateEnumHandle0", api.sublayer_enum_open) &&
                        resolve(module, "FwpmSubLayerEnum0", api.sublayer_enum) &&
                        resolve(module, "FwpmSubLayerDestroyEnumHandle0", api.sublayer_enum_close) &&
                        resolve(module, "FwpmFilterCreateEnumHandle0", api.filter_enum_open) &&
                        resolve(module, "FwpmFilterEnum0", api.filter_enum) &&
                        resolve(module, "FwpmFilterDestroyEnumHandle0", api.filter_enum_close) &&
                        resolve(module, "FwpmProviderGetByKey0", api.provider_get_by_key);
  if (!complete) return static_cast<DWORD>(ERROR_PROC_NOT_FOUND);
  // Guards and the functions they hold live as long as the process.
  (void)loaded->take();
  // Sessions keep a plain pointer to this table and close their handle through it, so it has to
  // outlive them.
  return new Api(api);
}

const Result<const Api*, DWORD>& api() {
  static const Result<const Api*, DWORD> bound = bind_api(L"fwpuclnt.dll");
  return bound;
}

Error step_error(const char* step, DWORD code, const char* call) {
  return Error::coded(std::string(step) + ": WFP error=0x" + hex_text(code, 8), code, call);
}

Result<Session> open_dynamic_session(const wchar_t* name) {
  const auto& bound = api();
  if (!bound) return step_error("engine-open", bound.error(), "LoadLibraryExW");
  // displayData.name is a pointer to non-const characters, hence a writable copy that lives until
  // engine_open returns.
  std::wstring display = name;
  FWPM_SESSION0 session{};
  session.displayData.name = display.data();
  session.flags = SESSION_FLAG_DYNAMIC;
  session.txnWaitTimeoutInMSec = 2000;
  HANDLE engine = nullptr;
  if (const DWORD rc = bound.value()->engine_open(nullptr, AUTHN_WINNT, nullptr, &session, &engine);
      rc != ERROR_SUCCESS) {
    return step_error("engine-open", rc, "FwpmEngineOpen0");
  }
  return Session(*bound.value(), engine);
}

}  // namespace zel::wfp
