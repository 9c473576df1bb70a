// The program's modes, chosen by the first command-line argument.
#pragma once

#include "common/error.h"

namespace zel {

// No argument: hands the main thread to the Service Control Manager, which
// runs the service on a thread of its own until it is stopped. From a
// console this fails with system error 1063.
Status run_service_dispatcher();

// "--run-console": prints the banner, then serves the pipe on a runtime with
// one worker per logical processor until the server fails (or Ctrl+C ends
// the process). A runtime that cannot be built is an error too.
Status run_console();

// "--install": registers this program file as the automatically started
// LocalSystem service of the brand, describes it and starts it (a failed
// start is only logged). Refuses a file or folder that non-administrators
// can change, unless ZEL_HELPER_DEV is "1".
// "--uninstall": asks the service to stop and deletes it; once it has
// stopped (at most 30 s are waited) removes the split-default routes its
// cores left, saying how many on standard output. An absent service is not
// an error.
Status install_service();
Status uninstall_service();

}  // namespace zel
