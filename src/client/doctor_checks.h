// The judgements of `zel-tun-ctl doctor`: each check turns facts read from
// this machine (the service's registration and status, descriptors'
// verdicts, the system environment, the helper log's tail, the routing
// table) into one finding. Pure: the reading is in doctor_win.h, and tests
// hand these functions facts of their own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "guard/guard_conflicts.h"
#include "routes/route_rules.h"
#include "trust/service_facts.h"
#include "trust/service_recovery.h"

namespace zel {

enum class Verdict { ok, warn, fail };

struct Finding {
  std::string check;  // a short name, e.g. "service-running"
  Verdict verdict = Verdict::ok;
  std::string detail;  // what was found
  std::string remedy;  // one sentence; empty when ok
};

// An error on one line, as a finding shows it: the message, each cause after
// ": ", then " (failed call: {call})" when a call is recorded.
std::string error_detail(const Error& error);

// "ok", "warn" or "fail".
std::string_view verdict_name(Verdict verdict);
// "{verdict} {check}: {detail}", then " Fix: {remedy}" when not ok.
std::string finding_line(const Finding& finding);
// {"check":…,"status":…,"detail":…,"remedy":…} ("remedy" only when not ok).
std::string finding_json(const Finding& finding);

// 1. The registration as QueryServiceConfigW gives it; nothing when the
// service is not installed, an error when it could not be read.
struct ServiceRegistration : ServiceConfig {
  bool program_exists = false;  // the file the binary path names
};
Finding check_registration(const std::string& service, const Result<std::optional<ServiceRegistration>>& registration);

// 2. The status as QueryServiceStatusEx gives it; nothing when not
// installed, an error when it could not be read.
Finding check_running(const std::string& service, const Result<std::optional<ServiceState>>& state);

// 3. Who serves the pipe: the server's process id, or why the pipe could
// not be opened, and whether the pipe object is owned as the service's are
// (SYSTEM or Administrators; the creator's id alone may name a process that
// handed the instance on and exited, whose id is reused).
Finding check_pipe_server(const std::string& pipe, const std::string& service,
                          const Result<std::optional<ServiceState>>& state, const Result<std::uint32_t>& server_pid,
                          bool owned_by_service = true);

// 4. The ping answer's version (or why there is none) against the client's.
Finding check_ping(const Result<std::string>& helper_version, std::string_view client_version);

// 5. The helper's program file and its folder, with the descriptor
// judgement's detail for each (nothing: only administrators can change it),
// and the folders above it.
struct PathVerdicts {
  std::string path;
  std::optional<std::string> file_problem;
  std::string folder;
  std::optional<std::string> folder_problem;
  // The first folder on the way from the volume's root that others could
  // rename or replace, and why (the helper refuses it too).
  std::string chain_folder;
  std::optional<std::string> chain_problem;
};
Finding check_helper_program(const std::optional<PathVerdicts>& program);

// 6. The core the helper would launch.
struct CoreFacts {
  std::string path;
  bool from_environment = false;  // ZEL_NB_CORE in the system environment
  bool exists = false;
  bool regular_file = false;
  PathVerdicts verdicts;  // meaningful when it is a regular file
};
Finding check_core(const std::optional<CoreFacts>& core);

// 7. ZEL_HELPER_DEV in the system environment (nothing: unset).
Finding check_dev_switch(const std::optional<std::string>& value);

// 8. The log folder and the tail of the helper log.
struct LogFacts {
  std::string folder;
  bool folder_exists = false;
  std::optional<std::string> folder_problem;  // why the helper would not write in it
  std::string tail;                           // the helper log's last lines; only from a trusted folder
};
// How many lines of the helper log the check reads.
inline constexpr std::size_t DOCTOR_LOG_LINES = 200;
Finding check_log(const LogFacts& log);

// Whether the helper's own core runs, from the helper's "tun-status"
// answers for each running process named like the core: any answer but
// "guarded core not running" means the helper holds a record of that live
// process (and its handle, so the pid is not another's). No answer (the
// helper down, whose cores end with it) and no such process: none runs.
bool helper_core_runs(const std::vector<Result<std::string>>& tun_status_answers);

// 9. Split-default routes through the TUN range while no core of the
// helper's runs.
Finding check_routes(const Result<std::vector<RouteCandidate>>& routes, bool helper_core_running);

// 10. The failure actions, or why they could not be read.
Finding check_recovery(const std::string& service, const Result<RecoverySettings>& settings);

// 11. Filters of other programs that can let IPv6 past the guard, or why
// the filtering engine could not be read (never "ok" then).
Finding check_guard_conflicts(const Result<std::vector<GuardConflict>>& conflicts);

}  // namespace zel
