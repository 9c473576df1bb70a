#include "guard/wfp_api_win.h"

#include "common/win/dll_search_win.h"

namespace zel::wfp {

namespace {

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
  const bool complete = resolve(module, "FwpmEngineOpen0", api.engine_open) &&
                        resolve(module, "FwpmEngineClose0", api.engine_close) &&
                        resolve(module, "FwpmTransactionBegin0", api.transaction_begin) &&
                        resolve(module, "FwpmTransactionCommit0", api.transaction_commit) &&
                        resolve(module, "FwpmSubLayerAdd0", api.sublayer_add) &&
                        resolve(module, "FwpmGetAppIdFromFileName0", api.app_id_from_file_name) &&
                        resolve(module, "FwpmFilterAdd0", api.filter_add) &&
                        resolve(module, "FwpmFilterGetById0", api.filter_get_by_id) &&
                        resolve(module, "FwpmFreeMemory0", api.free_memory);
  if (!complete) return static_cast<DWORD>(ERROR_PROC_NOT_FOUND);
  // Guards and the functions they hold live as long as the process.
  (void)loaded->take();
  return new Api(api);
}

const Result<const Api*, DWORD>& api() {
  static const Result<const Api*, DWORD> bound = bind_api(L"fwpuclnt.dll");
  return bound;
}

}  // namespace zel::wfp
