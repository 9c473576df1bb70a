// Any route listing: never crashes, and yields only rows of the one shape.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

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
  return 0;
}
