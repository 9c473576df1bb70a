#include "entry/helper_state_win.h"

#include <utility>

#include "control/command_pool_win.h"
#include "core/core_launch_win.h"
#include "core/core_stop_win.h"
#include "core/guard_status_win.h"

namespace zel {

HelperState::HelperState(std::filesystem::path core_log, HelperSeams seams)
    : routes(seams.routes), cores(std::move(core_log), std::move(seams.supervision)) {
  // A command that makes or removes routes, turned away while the service
  // sweeps the routes left from before its start (routes/sweep_gate.h).
  const auto apart_from_sweeps = [this](auto run) {
    return [this, run](const Request& request, const ClientIdentity& client) {
      if (!sweeps.enter()) return refuse_request(refusals, request.cmd, client, SWEEP_BUSY);
      struct Leave {
        SweepGate& gate;
        ~Leave() { gate.leave(); }
      } const leave{sweeps};
      return run(request, client);
    };
  };
  // In protocol order. Every command but ping waits for processes or the
  // core table's lock. Those that change the system log who asked for them.
  commands_ = {
      {"ping", &without_client<&ping_command>, false, false},
      // Opens the core's program file, which users may read: in a lane.
      {"tarn-start", apart_from_sweeps([this](const Request& request, const ClientIdentity& client) {
         return launch_core(cores, refusals, request, client);
       }),
       true, true, CommandLane::core_start},
      {"tarn-stop",
       [this](const Request& request, const ClientIdentity& client) {
         return stop_core_command(cores.table(), request, client);
       },
       true, true},
      {"tun-status",
       [this](const Request& request, const ClientIdentity&) { return guard_status(cores.table(), request); }, true,
       false},
      // Run route.exe, which users may read: in a lane.
      {"route-del", apart_from_sweeps([this](const Request& request, const ClientIdentity& client) {
         return route_del_command(routes, refusals, request, client);
       }),
       true, true, CommandLane::routes},
      {"route-cleanup", apart_from_sweeps([this](const Request& request, const ClientIdentity& client) {
         return route_cleanup_command(routes, refusals, request, client);
       }),
       true, true, CommandLane::routes},
  };
}

}  // namespace zel
