// Installs an IPv6 guard for the program named by its argument and holds it
// until it is killed (for the test that a dead process leaves no guard).
#include <windows.h>

#include <shellapi.h>

#include "common/win/dll_search_win.h"
#include "guard/ipv6_guard_win.h"

int main() {
  // As the helper's own main does.
  if (!zel::win::restrict_dll_search()) return 3;
  int argc = 0;
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (argc < 2) return 2;
  auto guard = zel::install_guard(argv[1]);
  LocalFree(argv);
  if (!guard) return 1;
  Sleep(INFINITE);
  return 0;
}
