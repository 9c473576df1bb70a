/*
 * Deletes split-default routes by running route.exe, for one route named in a request or for those
 * a listing shows, and turns each outcome into an error text, a log line or a response. Both paths
 * end in route_delete, and each run of the program goes through run_route, which asks RouteCalls
 * for its path anew. A named route is validated before anything starts, while the sweep relies on
 * parse_route_print to pass on only rows of the accepted shape. The request commands create their
 * RequestRecord before the work, and it is marked changed only once a deletion has succeeded.
 */
#include "routes/route_command_win.h"

#include <algorithm>
#include <cstdint>

#include "common/win/child_process_win.h"
#include "common/win/text_win.h"
#include "logging/log_line_win.h"
#include "logging/request_record_win.h"
#include "routes/route_rules.h"

namespace zel {

namespace {

// A path that cannot be had is returned as a run that never started, so callers word it like a
// failed spawn.
Result<win::CapturedRun, win::RunFailure> run_route(const RouteCalls& calls, const std::vector<std::wstring>& args,
                                                    std::chrono::milliseconds bound) {
  auto route = calls.route_exe();
  if (!route) return win::RunFailure{false, std::move(route).error()};
  return win::run_captured(*route, args, bound);
}

}  // namespace

// A SYSTEM service must not run whichever "route" a search of PATH finds
// first.
Result<std::filesystem::path> system_route_exe() { return win::system_program(L"route.exe"); }

Status route_delete(const RouteCalls& calls, const std::string& dest, const std::string& mask,
                    const std::string& gateway, std::chrono::milliseconds bound) {
  auto run =
      run_route(calls, {L"delete", win::to_wide(dest), L"mask", win::to_wide(mask), win::to_wide(gateway)}, bound);
  if (!run) {
    const win::RunFailure& failure = run.error();
    // Started but never properly ended: there is no exit status to report.
    return Error((failure.started ? "route delete failed (status None): " : "spawn route delete: ") +
                 failure.error.message());
  }
  // Exit code 0 is the only sign of success. The code is reported signed, so 0xFFFFFFFF reads
  // "Some(-1)".
  if (run->exit_code != 0) return Error(route_delete_failure(static_cast<std::int32_t>(run->exit_code), run->err));
  return {};
}

Response route_del_command(const RouteCalls& calls, RefusalLog& refusals, const Request& request,
                           const ClientIdentity& client) {
  // A missing field becomes empty text, which the validation refuses: without a dest the answer
  // ends in "got ''".
  const std::string dest = request.dest.value_or("");
  const std::string mask = request.mask.value_or("");
  const std::string gateway = request.gateway.value_or("");
  if (auto valid = validate_split_default(dest, mask, gateway); !valid) {
    return error_response("route-del validation: " + valid.error().message());
  }
  // A route the system does not have changes nothing: through the bound.
  RequestRecord record(refusals, requested_by("route-del", client));
  if (auto deleted = route_delete(calls, dest, mask, gateway); !deleted)
    return error_response(deleted.error().message());
  // Comes before the success line, so that the entry naming the client is written ahead of it.
  record.changed();
  log_line("route-del: " + dest + " mask " + mask + " via " + gateway);
  return ok_response();
}

// Tests whether there is a result, not its number: a sweep that found nothing reads "removed=0",
// not "failed".
std::string sweep_entry(std::string_view when, const Result<std::uint32_t>& removed) {
  const std::string prefix = std::string(when) + ": route-cleanup ";
  return removed ? prefix + "removed=" + std::to_string(*removed) : prefix + "failed: " + removed.error().message();
}

Result<std::uint32_t> sweep_split_default_routes(const RouteCalls& calls, std::chrono::milliseconds bound,
                                                 RequestRecord* record,
                                                 std::optional<std::chrono::steady_clock::time_point> deadline,
                                                 SweepShortfall* shortfall) {
  using Clock = std::chrono::steady_clock;
  // What is left of `bound` before the deadline; zero once it has passed.
  const auto within = [&]() -> std::chrono::milliseconds {
    if (!deadline) return bound;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
    // With a bound of 30 s, 45 s left gives 30 s and 12 s left gives 12 s. Less than a millisecond
    // left was already cut to zero above, which callers treat as out of time.
    return std::clamp(left, std::chrono::milliseconds(0), bound);
  };
  if (within().count() == 0) return Error("route print: not started: out of time");
  auto listing = run_route(calls, {L"print", L"-4"}, within());
  if (!listing) {
    const win::RunFailure& failure = listing.error();
    return Error((failure.started ? "route print: " : "spawn route print: ") + failure.error.message());
  }
  // The exit code and standard error of the listing are not consulted. A
  // route listed twice is one route: deleting it again would only fail.
  std::vector<RouteCandidate> routes;
  for (RouteCandidate& route : parse_route_print(listing->out)) {
    // All three texts must match, so one destination through two gateways stays two routes.
    if (std::find(routes.begin(), routes.end(), route) == routes.end()) routes.push_back(std::move(route));
  }
  std::uint32_t removed = 0;
  for (const RouteCandidate& route : routes) {
    const std::string named = route.dest + " mask " + route.mask + " via " + route.gateway;
    // Read once per route, so the time tested here is also the bound route.exe gets.
    const auto left = within();
    if (left.count() == 0) {
      if (shortfall) shortfall->routes.push_back(named + ": not tried: out of time");
      // Goes on instead of leaving the loop, so that each remaining route gets its own note.
      continue;
    }
    if (auto deleted = route_delete(calls, route.dest, route.mask, route.gateway, left); deleted) {
      ++removed;
      if (record) record->changed();
      log_line("route-cleanup: deleted " + named);
    } else {
      if (shortfall) shortfall->routes.push_back(named + ": " + deleted.error().message());
      std::string failed =
          "route-cleanup: delete " + route.dest + " via " + route.gateway + " failed: " + deleted.error().message();
      if (record) {
        record->add(std::move(failed));
      } else {
        log_line(failed);
      }
    }
  }
  // Failed deletions do not make this an error: with three routes and one failure it returns 2,
  // and only the shortfall, the record or the log tells of the third.
  return removed;
}

Response route_cleanup_command(const RouteCalls& calls, RefusalLog& refusals, const Request&,
                               const ClientIdentity& client, std::chrono::milliseconds bound) {
  // Written with the first deletion; a cleanup that deletes nothing goes
  // through the refusal bound.
  RequestRecord record(refusals, requested_by("route-cleanup", client));
  // No deadline is given, so the bound holds for each route.exe run and not for the whole: a
  // listing and four deletions at 30 s each may take 150 s.
  auto removed = sweep_split_default_routes(calls, bound, &record);
  if (!removed) return error_response(removed.error().message());
  Response response = ok_response();
  response.removed = *removed;
  return response;
}

}  // namespace zel
