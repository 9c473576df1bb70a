/*
 * Narrows library loading to the system folder, either for the whole process or for a single load,
 * whose own flag works without the process-wide setting.
 */
#include "common/win/dll_search_win.h"

#include <windows.h>

#include "common/win/os_error_win.h"

namespace zel::win {

Status restrict_dll_search() {
  if (!SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32)) return last_error("SetDefaultDllDirectories");
  return {};
}

Result<UniqueModule> load_system_library(const wchar_t* name) {
  UniqueModule library(LoadLibraryExW(name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32));
  if (!library) return last_error("LoadLibraryExW");
  return library;
}

}  // namespace zel::win
