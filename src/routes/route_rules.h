// The one route shape the helper may delete: destination 0.0.0.0 or
// 128.0.0.0, netmask 128.0.0.0, gateway in the TUN range 198.18.0.0/15.
// Portable rules and the reading of the route command's listing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace zel {

// True for four dot-separated pieces, each an optional '+' and 1+ digits up
// to 255, the first exactly "198" and the second exactly "18" or "19".
bool is_tun_gateway(std::string_view text);

// The route-del checks in order; the message names the first bad field.
Status validate_split_default(std::string_view dest, std::string_view mask, std::string_view gateway);

struct RouteCandidate {
  std::string dest;
  std::string mask;
  std::string gateway;
  bool operator==(const RouteCandidate&) const = default;
};

// The rows of a "route print -4" listing (raw bytes) of the accepted shape,
// in listing order, not de-duplicated.
std::vector<RouteCandidate> parse_route_print(std::string_view listing);

// "route delete failed (status Some({code})): {stderr}", stderr decoded
// lossily, trimmed, and written on one line of at most 512 bytes and "…"
// (one_line).
std::string route_delete_failure(std::int32_t exit_code, std::string_view stderr_bytes);

}  // namespace zel
