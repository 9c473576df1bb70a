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

// The registration --install makes and the doctor expects: the service in
// a process of its own, started automatically, as LocalSystem, its program
// named by a path that is quoted where it has a space (unquoted,
// "C:\Program Files\x.exe" lets Windows try "C:\Program.exe").
inline constexpr std::uint32_t EXPECTED_SERVICE_TYPE = 0x10;  // SERVICE_WIN32_OWN_PROCESS
inline constexpr std::uint32_t EXPECTED_START_TYPE = 2;       // SERVICE_AUTO_START
inline constexpr std::string_view EXPECTED_ACCOUNT = "LocalSystem";

// How `config` differs from that registration, one text each ("service type
// 0x{n}, not its own process", "start type {n}, not automatic", "runs as
// {account}, not LocalSystem", "binary path {path} has a space and no
// quotes"), joined by "; "; empty when it does not. The account is compared
// without regard to case.
std::string registration_differences(const ServiceConfig& config);

// The status as QueryServiceStatusEx gives it.
struct ServiceState {
  std::uint32_t state = 0;  // SERVICE_STOPPED (1) .. SERVICE_PAUSED (7)
  std::uint32_t pid = 0;    // 0 while it is not running
};

// Client-only readings of the records above.
// "stopped", "start pending", "stop pending", "running", "continue
// pending", "pause pending", "paused", else "state {n}".
std::string service_state_name(std::uint32_t state);

// The program a registered binary path names: the quoted part, or all of it.
std::string program_of_binary_path(std::string_view binary_path);

}  // namespace zel
