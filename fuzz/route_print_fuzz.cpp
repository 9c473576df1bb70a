// Any route listing: never crashes, and yields only rows of the one shape.
// The same bytes as route.exe's error output: quoted on one bounded line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/utf8.h"

#include "routes/route_rules.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view listing(reinterpret_cast<const char*>(data), size);
  for (const zel::RouteCandidate& route : zel::parse_route_print(listing)) {
    if (route.dest != "0.0.0.0" && route.dest != "128.0.0.0") std::abort();
    if (route.mask != "128.0.0.0") std::abort();
    if (!zel::is_tun_gateway(route.gateway) ||
        !zel::validate_split_default(route.dest, route.mask, route.gateway).ok()) {
      std::abort();
    }
  }
  zel::is_tun_gateway(listing);
  const std::string failure = zel::route_delete_failure(1, listing);
  if (failure.find('\n') != std::string::npos || failure.find('\r') != std::string::npos) std::abort();
  if (failure.size() > 64 + 512 + 3 || !zel::is_valid_utf8(failure)) std::abort();
  return 0;
}
