// Where the process loads libraries from. A LocalSystem process must never
// load a DLL that a user planted beside the program, in the current folder or
// on PATH: only the system's known DLLs and the system folder count.
#pragma once

#include <windows.h>

#include "common/error.h"
#include "common/win/handle_win.h"

namespace zel::win {

// Limits every later library load that names no full path to the system
// folder (SetDefaultDllDirectories with LOAD_LIBRARY_SEARCH_SYSTEM32). Call
// it first thing in main. Libraries the program imports at build time are
// loaded before main runs and are not covered: import only known DLLs.
Status restrict_dll_search();

// Loads `name` from the system folder only, whatever the search order.
Result<UniqueModule> load_system_library(const wchar_t* name);

// The function `name` of `library` as a pointer of type `Function`, or null
// when the library has none (GetProcAddress).
template <class Function>
Function find_function(HMODULE library, const char* name) {
  return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(library, name)));
}

}  // namespace zel::win
