// The helper's service host with a runtime that cannot be built: how a
// service that ends by an error, not by a requested stop, is seen from the
// Service Control Manager under Wine (where the real helper never fails).
//   failing_service.exe --install   registers this file as the brand's service
//   failing_service.exe             the service
#include <windows.h>

#include <memory>
#include <string_view>

#include "common/win/console_win.h"
#include "entry/modes_win.h"
#include "entry/runtime_win.h"
#include "entry/service_control_win.h"

namespace {

zel::Result<std::unique_ptr<zel::Runtime>> refuse_runtime() {
  return zel::Error("cannot build the runtime: stand-in refuses");
}

}  // namespace

int main(int argc, char** argv) {
  zel::service_host().start_runtime = &refuse_runtime;
  const zel::Status status =
      argc > 1 && std::string_view(argv[1]) == "--install" ? zel::install_service() : zel::run_service_dispatcher();
  if (!status) {
    zel::write_stderr("Error: " + status.error().long_form() + "\n");
    return 1;
  }
  return 0;
}
