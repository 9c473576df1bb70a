/*
 * Answers a status request under the core table's lock: exited cores are reaped, the pid is looked
 * up and its guard verified, with an error response for each step that fails.
 */
#include "core/guard_status_win.h"

#include <string>

#include "core/core_table_win.h"
#include "logging/log_line_win.h"
#include "trust/alarm_texts.h"

namespace zel {

Response guard_status(CoreTable& table, const Request& request) {
  ReleasedGuards released;  // dropped after the table's lock
  auto cores = table.lock();
  cores.reap_exited(released);
  const DWORD pid = request.pid.value_or(0);  // 0 is never a core
  ManagedCore* record = cores.find(pid);
  if (record == nullptr) return error_response(std::string(CORE_NOT_RUNNING));
  if (!record->guard) return error_response("core has no IPv6 guard");
  // A failed check is only logged and reported here; stopping the core is left to check_guards.
  if (auto verified = verify_guard(*record->guard); !verified) {
    log_line("ipv6-guard: verify failed pid=" + std::to_string(pid) + " error=" + verified.error().message());
    return error_response(verified.error().message());
  }
  Response response = ok_response();
  response.pid = pid;
  response.ipv6_guard = true;
  return response;
}

}  // namespace zel
