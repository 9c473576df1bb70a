/*
 * Wraps a Win32 error code and the failed call's name into one Error.
 */
#include "entry/scm_error_win.h"

#include "common/win/os_error_win.h"

namespace zel {

Error scm_error(std::string_view call) {
  // Read before any other call can overwrite it.
  const DWORD code = GetLastError();
  return scm_error(code, call);
}

Error scm_error(DWORD code, std::string_view call) {
  return win::os_error(code, call).context("IO error in winapi call");
}

}  // namespace zel
