#include "routes/route_command_win.h"

#include <cstdint>

#include "brand/log_line_win.h"
#include "common/win/child_process_win.h"
#include "common/win/text_win.h"
#include "routes/route_rules.h"

namespace zel {

namespace {

// The system's route.exe, by its full path: a SYSTEM service must not run
// whichever "route" a search of PATH finds first.
Result<win::CapturedRun> run_route(const std::vector<std::wstring>& args) {
  auto route = win::system_program(L"route.exe");
  if (!route) return std::move(route).error();
  return win::run_captured(*route, args);
}

}  // namespace

Status route_delete(const std::string& dest, const std::string& mask, const std::string& gateway) {
  auto run = run_route({L"delete", win::to_wide(dest), L"mask", win::to_wide(mask), win::to_wide(gateway)});
  if (!run) return Error("spawn route delete: " + run.error().message());
  if (run->exit_code != 0) return Error(route_delete_failure(static_cast<std::int32_t>(run->exit_code), run->err));
  return {};
}

Response route_del_command(const Request& request) {
  const std::string dest = request.dest.value_or("");
  const std::string mask = request.mask.value_or("");
  const std::string gateway = request.gateway.value_or("");
  if (auto valid = validate_split_default(dest, mask, gateway); !valid) {
    return error_response("route-del validation: " + valid.error().message());
  }
  if (auto deleted = route_delete(dest, mask, gateway); !deleted) return error_response(deleted.error().message());
  log_line("route-del: " + dest + " mask " + mask + " via " + gateway);
  Response response;
  response.ok = true;
  return response;
}

Response route_cleanup_command(const Request&) {
  auto listing = run_route({L"print", L"-4"});
  if (!listing) return error_response("spawn route print: " + listing.error().message());
  // The exit code and standard error of the listing are not consulted.
  std::uint32_t removed = 0;
  for (const RouteCandidate& route : parse_route_print(listing->out)) {
    if (auto deleted = route_delete(route.dest, route.mask, route.gateway); deleted) {
      ++removed;
      log_line("route-cleanup: deleted " + route.dest + " mask " + route.mask + " via " + route.gateway);
    } else {
      log_line("route-cleanup: delete " + route.dest + " via " + route.gateway +
               " failed: " + deleted.error().message());
    }
  }
  Response response;
  response.ok = true;
  response.removed = removed;
  return response;
}

}  // namespace zel
