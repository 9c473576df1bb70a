// The filtering platform's functions, bound at run time from the system
// folder's fwpuclnt.dll. It is not one of the system's known DLLs, so an
// import at build time would load a fwpuclnt.dll planted beside the program
// into the LocalSystem process before the system's own.
#pragma once

#include <windows.h>

#include <fwpmu.h>

#include "common/error.h"

namespace zel::wfp {

// Every filtering-platform function the guard calls.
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

}  // namespace zel::wfp
