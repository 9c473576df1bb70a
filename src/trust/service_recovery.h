// What the Service Control Manager does when the service ends with an error:
// restart it after 5 s, 30 s and 60 s, the count of failures forgotten after
// a day. The installer sets it; `zel-tun-ctl doctor` checks it. A crashed
// helper leaves no core and no guard filter behind (kill-on-close job,
// dynamic filter session), so a restart is safe; the client starts a new
// core.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zel {

// SC_ACTION_TYPE values, as the manager stores them.
inline constexpr std::uint32_t RECOVERY_ACTION_NONE = 0;
inline constexpr std::uint32_t RECOVERY_ACTION_RESTART = 1;

struct RecoveryAction {
  std::uint32_t type = RECOVERY_ACTION_NONE;
  std::uint32_t delay_ms = 0;
  bool operator==(const RecoveryAction&) const = default;
};

// The service's failure actions as set or read back, and whether they also
// apply when the service stops itself with an error
// (SERVICE_CONFIG_FAILURE_ACTIONS_FLAG), not only when its process dies.
struct RecoverySettings {
  std::uint32_t reset_period_s = 0;
  std::vector<RecoveryAction> actions;
  bool on_non_crash_failures = false;
  bool operator==(const RecoverySettings&) const = default;
};

// The helper's policy.
RecoverySettings recovery_policy();

// The policy in words: "restarts after 5 s, 30 s and 60 s, failure count
// reset after a day, also on an error stop".
std::string recovery_policy_text();

// The commands that set the policy on `service` by hand: "sc failure
// {service} reset= 86400 actions= restart/5000/restart/30000/restart/60000
// and sc failureflag {service} 1".
std::string recovery_sc_commands(const std::string& service);

// Client-only (the doctor): what differs from the policy in `settings`, as one phrase ("no restart
// after the 3rd failure; ..."), or nothing when they match.
std::optional<std::string> recovery_difference(const RecoverySettings& settings);

}  // namespace zel
