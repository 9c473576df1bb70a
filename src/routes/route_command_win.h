// "route-del" and "route-cleanup": deleting split-default routes through the
// system's own route.exe.
#pragma once

#include <string>

#include "common/error.h"
#include "control/request.h"
#include "control/response.h"

namespace zel {

// Runs route.exe delete {dest} mask {mask} {gateway} and waits for it.
// Errors: "spawn route delete: {err}", "route delete failed (status Some(N)): {stderr}".
Status route_delete(const std::string& dest, const std::string& mask, const std::string& gateway);

// "route-del": validates the named route, deletes it, logs the success.
Response route_del_command(const Request& request);

// "route-cleanup": deletes every listed split-default route through the TUN
// range, one after another, and answers how many deletions succeeded.
Response route_cleanup_command(const Request& request);

}  // namespace zel
