// The service as the Service Control Manager holds it, in portable records:
// what the client's doctor and report read through
// trust/service_query_win.h and judge.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zel {

// The registration as QueryServiceConfigW gives it.
struct ServiceConfig {
  std::string binary_path;  // as registered, quotes included
  std::uint32_t service_type = 0;
  std::uint32_t start_type = 0;
  std::string account;
};

// The status as QueryServiceStatusEx gives it.
struct ServiceState {
  std::uint32_t state = 0;  // SERVICE_STOPPED (1) .. SERVICE_PAUSED (7)
  std::uint32_t pid = 0;    // 0 while it is not running
};

// "stopped", "start pending", "stop pending", "running", "continue
// pending", "pause pending", "paused", else "state {n}".
std::string service_state_name(std::uint32_t state);

// The program a registered binary path names: the quoted part, or all of it.
std::string program_of_binary_path(std::string_view binary_path);

}  // namespace zel
