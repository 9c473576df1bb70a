// zel-tun-helper.exe: the privileged helper. The first argument picks the mode.
#include <windows.h>

#include <string>

#include "common/win/console_win.h"
#include "common/win/dll_search_win.h"
#include "common/win/text_win.h"
#include "entry/modes_win.h"
#include "protocol/response.h"

// wmain: the runtime splits the command line by the platform's standard
// rules, and the program does not load shell32 (with user32 and gdi32
// behind it) just for CommandLineToArgvW.
int wmain(int argc, wchar_t** argv) {
  using namespace zel;
  // Before anything loads a library: a DLL planted beside a LocalSystem
  // program must never be picked over the system's own.
  if (auto restricted = win::restrict_dll_search(); !restricted) {
    write_stderr("Error: " + restricted.error().long_form() + "\n");
    return 1;
  }
  // Only the first argument after the program path counts.
  Status status;
  if (argc < 2) {
    status = run_service_dispatcher();
  } else {
    const std::wstring_view mode = argv[1];
    if (mode == L"--install") {
      status = install_service();
    } else if (mode == L"--uninstall") {
      status = uninstall_service();
    } else if (mode == L"--run-console") {
      status = run_console();
    } else if (mode == L"--version" || mode == L"-V") {
      write_stdout(std::string(HELPER_VERSION) + "\n");
    } else {
      write_stderr("未知参数: " + win::to_utf8(mode) +
                   "（可用：--install / --uninstall / --run-console / --version）\n");
      ExitProcess(2);
    }
  }
  if (!status) {
    write_stderr("Error: " + status.error().long_form() + "\n");
    return 1;
  }
  return 0;
}
