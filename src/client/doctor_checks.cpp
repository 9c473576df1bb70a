/*
 * Turns facts about an installation into findings, each with a check's name, a verdict, a detail
 * and a remedy. The check functions work on values handed to them, and where such a value is a
 * Result, the failure to read it becomes a finding of its own, so one broken part does not keep
 * the others from being judged. The findings then pass through finding_line() or finding_json(),
 * which show the remedy only when the verdict is not ok.
 */
#include "client/doctor_checks.h"

#include <algorithm>
#include <cctype>

#include "client/response_reader.h"
#include "common/hex_text.h"
#include "protocol/response.h"
#include "trust/alarm_texts.h"
#include "trust/development_switch.h"

namespace zel {

namespace {

constexpr std::uint32_t RUNNING = 4;  // SERVICE_RUNNING

constexpr const char* INSTALL_REMEDY = "Run zel-tun-helper.exe --install as an administrator.";
constexpr const char* READ_REMEDY = "Run zel-tun-ctl doctor as a signed-in user of this machine.";

// Leaves the remedy empty, which is why the output functions must not print it for this verdict.
Finding ok(std::string check, std::string detail) { return {std::move(check), Verdict::ok, std::move(detail), ""}; }

Finding not_ok(std::string check, Verdict verdict, std::string detail, std::string remedy) {
  return {std::move(check), verdict, std::move(detail), std::move(remedy)};
}

// Why a path is not left to administrators alone, or nothing.
std::optional<std::string> path_problems(const PathVerdicts& v) {
  // Collects every problem instead of stopping at the first, so the administrator can mend the
  // file, its folder and the folders above in one go.
  std::string out;
  if (v.file_problem) out = v.path + " can be changed by non-administrators (" + *v.file_problem + ")";
  if (v.folder_problem) {
    out += (out.empty() ? "" : "; ") + v.folder + " can be changed by non-administrators (" + *v.folder_problem + ")";
  }
  if (v.chain_problem) {
    out += (out.empty() ? "" : "; ") + v.chain_folder + " can be renamed or replaced by non-administrators (" +
           *v.chain_problem + ")";
  }
  // Nothing means no problem was found, so callers can use the result directly as a condition.
  if (out.empty()) return std::nullopt;
  return out;
}

// The lines of `text`, without line ends.
std::vector<std::string_view> lines_of(std::string_view text) {
  // The views point into `text`, which must outlive them. "a\r\nb\n" gives "a" and "b": a line
  // feed at the very end adds no empty line.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    // The last line has no line feed. Going on would remove npos + 1, that is 0 characters, and
    // the loop would never end.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

}  // namespace

// Puts an error on one line, from the general to the particular: "message: cause: cause (failed
// call: name)". The last part is left out when no call is recorded.
std::string error_detail(const Error& error) {
  std::string out = error.message();
  for (const std::string& cause : error.causes()) out += ": " + cause;
  if (!error.call().empty()) out += " (failed call: " + error.call() + ")";
  return out;
}

// Tells from the helper's answers whether a core is alive. An answer that never came or cannot be
// parsed proves nothing and is skipped, so an empty list gives false.
bool helper_core_runs(const std::vector<Result<std::string>>& answers) {
  for (const Result<std::string>& line : answers) {
    if (!line) continue;
    auto response = parse_response(*line);
    if (!response) continue;
    // Any refusal other than CORE_NOT_RUNNING counts as a running core, including one without an
    // error text. This leans towards "running", where check_routes() does not call the routes left
    // over.
    if (response->ok || response->error != CORE_NOT_RUNNING) return true;
  }
  return false;
}

std::string_view verdict_name(Verdict verdict) {
  // Has no default branch, so a compiler can warn when a new verdict is not handled. A value
  // outside the enumeration falls out of the switch and reads as the worst verdict.
  switch (verdict) {
    case Verdict::ok: return "ok";
    case Verdict::warn: return "warn";
    case Verdict::fail: return "fail";
  }
  return "fail";
}

std::string finding_line(const Finding& f) {
  std::string line = std::string(verdict_name(f.verdict)) + " " + f.check + ": " + f.detail;
  if (f.verdict != Verdict::ok) line += " Fix: " + f.remedy;
  return line;
}

// Builds one object on a single line without a line feed, which the caller adds. The remedy key is
// absent, not empty, when the verdict is ok.
std::string finding_json(const Finding& f) {
  std::string out = R"({"check":)";
  append_json_string(out, f.check);
  out += R"(,"status":)";
  append_json_string(out, verdict_name(f.verdict));
  out += R"(,"detail":)";
  append_json_string(out, f.detail);
  if (f.verdict != Verdict::ok) {
    out += R"(,"remedy":)";
    append_json_string(out, f.remedy);
  }
  return out + "}";
}

// The argument has two layers: a failed Result means the registration could not be read, an empty
// optional that it was read and there is none. The two need different remedies.
Finding check_registration(const std::string& service, const Result<std::optional<ServiceRegistration>>& read) {
  const std::string check = "service-registered";
  if (!read) {
    return not_ok(check, Verdict::fail,
                  "cannot read the registration of " + service + ": " + error_detail(read.error()), READ_REMEDY);
  }
  const std::optional<ServiceRegistration>& r = *read;
  if (!r) return not_ok(check, Verdict::fail, "the service " + service + " is not registered", INSTALL_REMEDY);
  // Empty text stands for a registration without differences, so `problems` serves both as the
  // list and as the verdict.
  std::string problems = registration_differences(*r);
  // Added to the differences rather than reported instead of them, so one finding names everything
  // a reinstallation has to mend.
  if (!r->program_exists)
    problems += (problems.empty() ? "" : "; ") + ("binary path " + r->binary_path + " names no file");
  if (!problems.empty()) {
    return not_ok(check, Verdict::fail, service + ": " + problems,
                  "Run zel-tun-helper.exe --uninstall and then --install from the helper's folder, as an "
                  "administrator.");
  }
  return ok(check, service + ": " + r->binary_path + ", automatic start, LocalSystem, own process");
}

Finding check_running(const std::string& service, const Result<std::optional<ServiceState>>& state) {
  const std::string check = "service-running";
  if (!state) {
    return not_ok(check, Verdict::fail, "cannot read the status of " + service + ": " + error_detail(state.error()),
                  READ_REMEDY);
  }
  // Tested before the value is taken: the dereference below needs both a successful read and a
  // registered service.
  if (!*state) return not_ok(check, Verdict::fail, "the service " + service + " is not registered", INSTALL_REMEDY);
  const ServiceState& s = **state;
  // Only this state passes. A service that is still starting or is paused fails like a stopped
  // one, and the detail names its state.
  if (s.state == RUNNING) return ok(check, service + " is running as pid " + std::to_string(s.pid));
  return not_ok(check, Verdict::fail, service + " is " + service_state_name(s.state),
                "Start it with sc start " + service +
                    " as an administrator; if it stops again, read zel-tun-ctl "
                    "logs.");
}

// Compares the process that serves the pipe with the process of the service. The cases run from no
// server at all, through a server nobody can vouch for, to a matching and then a foreign process.
Finding check_pipe_server(const std::string& pipe, const std::string& service,
                          const Result<std::optional<ServiceState>>& state, const Result<std::uint32_t>& server_pid,
                          bool owned_by_service) {
  const std::string check = "pipe-server";
  if (!server_pid) {
    return not_ok(check, Verdict::fail, "cannot open " + pipe + ": " + error_detail(server_pid.error()),
                  "Start the service; if it runs, look for \"pipe loop ended\" in zel-tun-ctl logs.");
  }
  const std::string served = pipe + " is served by pid " + std::to_string(*server_pid);
  // Without a service process to compare with, the server can be neither confirmed nor refuted, so
  // this is a warning and not a failure.
  if (!state || !*state) {
    return not_ok(check, Verdict::warn, served + ", and no service " + service + " vouches for it",
                  "Install the service; a helper in console mode is for development only.");
  }
  if ((*state)->pid == *server_pid && owned_by_service) return ok(check, served + ", the service's process");
  // The process id matches but the owner does not. This needs its own branch, since the last
  // remedy would tell the user to end the service's own process.
  if ((*state)->pid == *server_pid) {
    return not_ok(check, Verdict::fail,
                  pipe + " is not served by the service " + service + " (server pid " + std::to_string(*server_pid) +
                      "; the pipe's owner is neither SYSTEM nor Administrators)",
                  "Restart the machine: the service starts before users sign in and takes the pipe's name first.");
  }
  return not_ok(check, Verdict::fail,
                pipe + " is not served by the service " + service + " (server pid " + std::to_string(*server_pid) + ")",
                "End process " + std::to_string(*server_pid) +
                    ", which holds the helper's pipe name, then restart "
                    "the service.");
}

Finding check_ping(const Result<std::string>& helper_version, std::string_view client_version) {
  const std::string check = "ping";
  if (!helper_version) {
    return not_ok(check, Verdict::fail, "no answer: " + error_detail(helper_version.error()),
                  "Make the service run and serve its pipe (the checks above).");
  }
  // Compares the texts exactly, so "1.2" and "1.2.0" count as different versions. A mismatch only
  // warns, because the helper did answer.
  if (*helper_version != client_version) {
    return not_ok(check, Verdict::warn,
                  "the helper is version " + *helper_version + ", zel-tun-ctl " + std::string(client_version),
                  "Install zel-tun-ctl.exe from the same release as the helper.");
  }
  return ok(check, "the helper answers, version " + *helper_version);
}

Finding check_helper_program(const std::optional<PathVerdicts>& program) {
  const std::string check = "helper-program";
  // Only a warning: a missing registration is already a failure in check_registration(), and here
  // there is just nothing to judge.
  if (!program) return not_ok(check, Verdict::warn, "no registered program to judge", INSTALL_REMEDY);
  if (auto problems = path_problems(*program)) {
    return not_ok(check, Verdict::fail, *problems,
                  "Move the helper into a folder only administrators can change (such as under C:\\Program Files) "
                  "and install it from there.");
  }
  return ok(check, program->path + " and its folders can be changed only by administrators");
}

// Goes from the plain to the subtle: whether the core exists, whether it is a regular file, then
// who can change it. The first obstacle decides, because the later questions make sense only once
// the earlier ones are settled.
Finding check_core(const std::optional<CoreFacts>& core) {
  const std::string check = "core-program";
  if (!core) {
    return not_ok(check, Verdict::warn, "cannot tell which core the helper would launch (no registered program)",
                  INSTALL_REMEDY);
  }
  // Names the source of the path as well, since the user has to mend either the environment
  // variable or the helper's folder.
  const std::string where = core->path + (core->from_environment ? " (ZEL_NB_CORE)" : " (beside the helper)");
  const std::string place =
      "Put the core beside zel-tun-helper.exe, or name its full path in ZEL_NB_CORE in the "
      "system environment, and restart the service.";
  if (!core->exists) return not_ok(check, Verdict::fail, where + " does not exist", place);
  if (!core->regular_file) return not_ok(check, Verdict::fail, where + " is not a regular file", place);
  if (auto problems = path_problems(core->verdicts)) {
    return not_ok(check, Verdict::fail, *problems,
                  "Let only administrators change the core and its folder; until then tarn-start refuses it.");
  }
  return ok(check, where + " and its folders can be changed only by administrators");
}

Finding check_dev_switch(const std::optional<std::string>& value) {
  const std::string check = "dev-switch";
  const std::string remedy =
      "Delete it (reg delete \"HKLM\\System\\CurrentControlSet\\Control\\Session Manager\\Environment\" /v "
      "ZEL_HELPER_DEV /f) and restart the service.";
  // Only an absent variable passes. One with a value that opens nothing still gives a warning
  // below, with the same remedy.
  if (!value) return ok(check, "ZEL_HELPER_DEV is not set in the system environment");
  if (trust::development_switch_opens(*value)) {
    return not_ok(check, Verdict::fail,
                  "ZEL_HELPER_DEV=1 in the system environment: the helper launches a core, and installs itself, "
                  "from files and folders that non-administrators can change, so whoever can change them runs "
                  "code as SYSTEM",
                  remedy);
  }
  return not_ok(check, Verdict::warn, "ZEL_HELPER_DEV=" + *value + " in the system environment (only 1 opens anything)",
                remedy);
}

Finding check_log(const LogFacts& log) {
  const std::string check = "log";
  // Returns at once, because without a folder there is neither an owner to judge nor a line to
  // search.
  if (!log.folder_exists) {
    return not_ok(check, Verdict::warn, log.folder + " does not exist: the helper has written no log",
                  "Start the service; it creates the folder.");
  }
  struct Alarm {
    std::string_view text;
    std::string_view remedy;
  };
  // The order matters: details are listed in this order, and the remedy shown is that of the first
  // alarm found.
  static constexpr Alarm alarms[] = {
      {alarm::PIPE_LOOP_ENDED,
       "The service serves no pipe: free the pipe name or fix the sidecar's pipeName, then restart the service."},
      {alarm::GUARD_LOST,
       "Another program removed the IPv6 guard's filters and the core was stopped: find that program, then start the "
       "core again."},
      {alarm::STOP_FAILED, "A core could not be confirmed stopped: end it in the Task Manager, then start a new one."},
      {alarm::APP_ID_DIFFERS,
       "The IPv6 guard permits another name than the core's: the core's own IPv6 is blocked. Report this line with "
       "zel-tun-ctl report."},
  };
  std::string detail;
  std::string remedy;
  // Gathers all problems in the detail but keeps only the first remedy. The folder's problem is
  // added before the alarms and so takes precedence over them.
  const auto add = [&](const std::string& problem, std::string_view fix) {
    detail += (detail.empty() ? "" : "; ") + problem;
    if (remedy.empty()) remedy = fix;
  };
  if (log.folder_problem) {
    add(log.folder + " is not the helper's log folder (" + *log.folder_problem + ")",
        "Sign out the user holding the folder, or restart the machine: the service starts before users sign in and "
        "moves it aside.");
  }
  // The latest line of each kind: what happened last is what matters. A
  // folder the helper does not trust holds nobody's word.
  const std::vector<std::string_view> lines = log.folder_problem ? std::vector<std::string_view>() : lines_of(log.tail);
  for (const Alarm& alarm : alarms) {
    // Searches from the end, so an alarm that occurs several times is quoted once, with its newest
    // line. The quoted line is copied whole, not just the part that matched.
    const auto found = std::find_if(lines.rbegin(), lines.rend(),
                                    [&](std::string_view line) { return line.find(alarm.text) != line.npos; });
    if (found != lines.rend()) add("the helper log says \"" + std::string(*found) + "\"", alarm.remedy);
  }
  if (detail.empty()) {
    // The number is stated, not counted: the caller has to pass the last DOCTOR_LOG_LINES lines as
    // the tail for this sentence to be true.
    return ok(check, log.folder + " is the helper's, and its log's last " + std::to_string(DOCTOR_LOG_LINES) +
                         " lines report no failure");
  }
  // Log findings never fail the whole run, since a line may tell of trouble that is already over.
  return not_ok(check, Verdict::warn, detail, remedy);
}

// The same routes mean opposite things depending on the core: while it runs they are its work, and
// after it has gone they are leftovers that still steer traffic. The caller therefore has to find
// out about the core first.
Finding check_routes(const Result<std::vector<RouteCandidate>>& routes, bool helper_core_running) {
  const std::string check = "routes";
  if (!routes) {
    return not_ok(check, Verdict::warn, "cannot read the routing table: " + error_detail(routes.error()),
                  "Run route print -4 and look for routes through " + std::string(TUN_RANGE) + ".");
  }
  if (routes->empty()) return ok(check, "no split-default route through " + std::string(TUN_RANGE));
  std::string listed;
  for (const RouteCandidate& r : *routes) {
    listed += (listed.empty() ? "" : ", ") + r.dest + " mask " + r.mask + " via " + r.gateway;
  }
  if (helper_core_running) return ok(check, "the helper's core runs and routes through its tunnel: " + listed);
  return not_ok(check, Verdict::warn, "split-default routes left by a core that is gone: " + listed,
                "Run zel-tun-ctl route-cleanup.");
}

Finding check_recovery(const std::string& service, const Result<RecoverySettings>& settings) {
  const std::string check = "recovery";
  // Built before the settings are looked at, because a failed read and a wrong setting share this
  // remedy.
  const std::string reinstall =
      "Reinstall the service (zel-tun-helper.exe --uninstall, then --install), or set them with " +
      recovery_sc_commands(service) + ".";
  if (!settings) {
    return not_ok(check, Verdict::warn, "cannot read the failure actions: " + error_detail(settings.error()),
                  reinstall);
  }
  // The optional holds the text of the difference, so an empty one means the settings are as
  // expected.
  if (auto difference = recovery_difference(*settings)) {
    return not_ok(check, Verdict::warn, "the service does not come back after a crash as it should: " + *difference,
                  reinstall);
  }
  return ok(check, recovery_policy_text());
}

Finding check_guard_conflicts(const Result<std::vector<GuardConflict>>& conflicts) {
  const std::string check = "guard-conflicts";
  if (!conflicts) {
    // An unreadable filter list is reported as unknown rather than as free of conflicts, and the
    // remedy asks for the rights that reading it may need.
    return not_ok(
        check, Verdict::warn,
        "cannot read the filtering engine's filters, so conflicts are unknown: " + error_detail(conflicts.error()),
        "Run zel-tun-ctl doctor as an administrator.");
  }
  if (conflicts->empty()) return ok(check, "no filter of another program can override the IPv6 guard");
  std::string named;
  // Every conflict is named, separated by semicolons, and the count comes before the list, so a
  // user can see whether all of them have been dealt with.
  for (const GuardConflict& c : *conflicts) named += (named.empty() ? "" : "; ") + conflict_text(c);
  return not_ok(
      check, Verdict::warn,
      std::to_string(conflicts->size()) + " filter(s) of other programs can let IPv6 past the guard: " + named,
      "Remove or turn off the rule in the program that provides it (another VPN or firewall), or accept "
      "that what it permits bypasses the guard.");
}

}  // namespace zel
