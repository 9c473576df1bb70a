// The filtering platform's functions, bound at run time from the system
// folder's fwpuclnt.dll. It is not one of the system's known DLLs, so an
// import at build time would load a fwpuclnt.dll planted beside the program
// into the LocalSystem process before the system's own.
#pragma once

#include <windows.h>

#include <fwpmu.h>

#include <utility>

#include "common/error.h"

namespace zel::wfp {

// Every filtering-platform function the guard and its census call.
struct Api {
  decltype(&FwpmEngineOpen0) engine_open;
  decltype(&FwpmEngineClose0) engine_close;
  decltype(&FwpmTransactionBegin0) transaction_begin;
  decltype(&FwpmTransactionCommit0) transaction_commit;
  decltype(&FwpmSubLayerAdd0) sublayer_add;
  decltype(&FwpmGetAppIdFromFileName0) app_id_from_file_name;
  decltype(&FwpmFilterAdd0) filter_add;
  decltype(&FwpmFilterGetById0) filter_get_by_id;
  decltype(&FwpmFreeMemory0) free_memory;
  decltype(&FwpmSubLayerCreateEnumHandle0) sublayer_enum_open;
  decltype(&FwpmSubLayerEnum0) sublayer_enum;
  decltype(&FwpmSubLayerDestroyEnumHandle0) sublayer_enum_close;
  decltype(&FwpmFilterCreateEnumHandle0) filter_enum_open;
  decltype(&FwpmFilterEnum0) filter_enum;
  decltype(&FwpmFilterDestroyEnumHandle0) filter_enum_close;
  decltype(&FwpmProviderGetByKey0) provider_get_by_key;
};

// Loads `library` from the system folder and resolves every function of Api
// in it; the library stays loaded for the life of the process. The error is
// a platform code: the loader's when the library cannot be loaded
// (ERROR_MOD_NOT_FOUND, 0x7e, when it is absent), ERROR_PROC_NOT_FOUND (0x7f)
// when a function is missing.
Result<const Api*, DWORD> bind_api(const wchar_t* library);

// bind_api(L"fwpuclnt.dll"), once per process. The guard reports its error
// as the "engine-open" step: "engine-open: WFP error=0x0000007e" or
// "...0x0000007f".
const Result<const Api*, DWORD>& api();

// "{step}: WFP error=0x{code}", keeping the code and the call.
Error step_error(const char* step, DWORD code, const char* call);

// A session with the engine, closed when dropped; closing a dynamic session
// removes every object it added.
class Session {
 public:
  Session(const Api& api, HANDLE engine) : api_(&api), engine_(engine) {}
  Session(Session&& other) noexcept : api_(other.api_), engine_(std::exchange(other.engine_, nullptr)) {}
  Session& operator=(Session&&) = delete;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session() {
    if (engine_ != nullptr) api_->engine_close(engine_);
  }
  const Api& api() const { return *api_; }
  HANDLE get() const { return engine_; }
  // Hands the handle on to an owner that closes it itself.
  HANDLE take() { return std::exchange(engine_, nullptr); }

 private:
  const Api* api_;
  HANDLE engine_;
};

// A dynamic session named `name` whose calls wait up to 2 s for the engine's
// lock. A library or function that cannot be bound counts as the engine not
// opening: "engine-open: WFP error=…".
Result<Session> open_dynamic_session(const wchar_t* name);

// Memory the filtering engine allocated, freed with FwpmFreeMemory0.
template <class T>
class EngineMemory {
 public:
  explicit EngineMemory(const Api& api) : api_(api) {}
  EngineMemory(const EngineMemory&) = delete;
  EngineMemory& operator=(const EngineMemory&) = delete;
  ~EngineMemory() {
    if (pointer_ != nullptr) api_.free_memory(reinterpret_cast<void**>(&pointer_));
  }
  T** put() { return &pointer_; }
  T* get() const { return pointer_; }

 private:
  const Api& api_;
  T* pointer_ = nullptr;
};

}  // namespace zel::wfp
