// "route-del" and "route-cleanup": deleting split-default routes through the
// system's own route.exe.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "logging/request_record_win.h"
#include "protocol/client_identity.h"
#include "protocol/request.h"
#include "protocol/response.h"

namespace zel {

// How long one route.exe may run before it is killed and its step fails: a
// route.exe that never exits must not hold a request thread forever.
inline constexpr std::chrono::milliseconds ROUTE_EXE_BOUND{30'000};

// The system folder's route.exe, by its full path.
Result<std::filesystem::path> system_route_exe();

// Where the commands find route.exe: the system's, but tests give others (a
// system folder that holds route.exe cannot fail to start it). Copied
// freely: a sweep left behind keeps its own.
struct RouteCalls {
  Result<std::filesystem::path> (*route_exe)() = &system_route_exe;
};

// Runs route.exe delete {dest} mask {mask} {gateway} and waits for it, at most
// `bound`. Errors: "spawn route delete: {err}",
// "route delete failed (status Some(N)): {stderr}", and for a run that did not
// end properly "route delete failed (status None): {err}", e.g.
// "route.exe did not exit within 30 s".
Status route_delete(const RouteCalls& calls, const std::string& dest, const std::string& mask,
                    const std::string& gateway, std::chrono::milliseconds bound = ROUTE_EXE_BOUND);

// "route-del": validates the named route, logs `client` as the one who
// asked, deletes it, logs the success. A deletion that fails changed
// nothing: its entries go through `refusals`.
Response route_del_command(const RouteCalls& calls, RefusalLog& refusals, const Request& request,
                           const ClientIdentity& client);

// What a sweep could not do: the deletions that failed or were not tried
// for want of time, one text each ("{dest} mask {mask} via {gateway}: {err}").
struct SweepShortfall {
  std::vector<std::string> routes;
};

// Deletes every split-default route through the TUN range that route print
// lists, one after another (a route listed twice once), each route.exe
// bounded by `bound` and by what is left until `deadline`, logging each
// deletion ("route-cleanup: deleted ..." or "route-cleanup: delete ...
// failed: ..."). Returns how many deletions succeeded, or "spawn route
// print: {err}" / "route print: {err}" when the listing cannot be had.
// "route-cleanup" and the service's own sweeps (at start, at uninstall).
// With `record` (a request's), failed deletions are held by it and the first
// deletion writes what it holds. With `shortfall`, what failed is noted
// there too; once `deadline` has passed, the routes left are noted as
// "not tried: out of time" and no route.exe is started.
Result<std::uint32_t> sweep_split_default_routes(
    const RouteCalls& calls, std::chrono::milliseconds bound = ROUTE_EXE_BOUND, RequestRecord* record = nullptr,
    std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt, SweepShortfall* shortfall = nullptr);

// The entry of one of the service's own sweeps: "{when}: route-cleanup
// removed={n}" or "{when}: route-cleanup failed: {err}".
std::string sweep_entry(std::string_view when, const Result<std::uint32_t>& removed);

// "route-cleanup": deletes every listed split-default route through the TUN
// range, one after another, and answers how many deletions succeeded.
// A listing that does not end properly is answered "route print: {err}".
// `client` is logged first as the one who asked; a cleanup that deletes
// nothing goes through `refusals`.
Response route_cleanup_command(const RouteCalls& calls, RefusalLog& refusals, const Request& request,
                               const ClientIdentity& client, std::chrono::milliseconds bound = ROUTE_EXE_BOUND);

}  // namespace zel
