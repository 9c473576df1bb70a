/*
 * Keeps the restart policy in one place and derives the rest from it. recovery_policy() builds the
 * settings from the constants, and the comparison, the description and the sc commands each start
 * from that value, so new delays reach them all together.
 */
#include "trust/service_recovery.h"

namespace zel {

namespace {

constexpr std::uint32_t RESET_PERIOD_S = 24 * 60 * 60;
// The position is the number of the failure less one. The delays are whole seconds because the
// texts divide them by 1000 and would drop a remainder.
constexpr std::array<std::uint32_t, 3> RESTART_DELAYS_MS = {5000, 30000, 60000};

std::string ordinal(std::size_t n) {
  static constexpr const char* suffixes[] = {"st", "nd", "rd"};
  return std::to_string(n) + (n >= 1 && n <= 3 ? suffixes[n - 1] : "th");
}

}  // namespace

RecoverySettings recovery_policy() {
  RecoverySettings policy;
  policy.reset_period_s = RESET_PERIOD_S;
  for (const std::uint32_t delay : RESTART_DELAYS_MS) policy.actions.push_back({RECOVERY_ACTION_RESTART, delay});
  policy.on_non_crash_failures = true;
  return policy;
}

std::optional<std::string> recovery_difference(const RecoverySettings& settings) {
  const RecoverySettings policy = recovery_policy();
  std::string out;
  const auto add = [&out](const std::string& phrase) { out += (out.empty() ? "" : "; ") + phrase; };
  for (std::size_t k = 0; k < policy.actions.size(); ++k) {
    const std::uint32_t wanted_s = policy.actions[k].delay_ms / 1000;
    // The size test guards the index and makes a short list count as missing restarts: with a
    // single restart after 5000 ms, the 2nd and 3rd failures are reported.
    if (k >= settings.actions.size() || settings.actions[k].type != RECOVERY_ACTION_RESTART) {
      add("no restart after the " + ordinal(k + 1) + " failure");
    } else if (settings.actions[k].delay_ms != policy.actions[k].delay_ms) {
      add("restart after the " + ordinal(k + 1) + " failure in " + std::to_string(settings.actions[k].delay_ms) +
          " ms, not " + std::to_string(wanted_s) + " s");
    }
  }
  if (settings.reset_period_s != policy.reset_period_s) {
    // The words "not a day" are fixed and match a RESET_PERIOD_S of 86400, so the two have to
    // change together.
    add("failure count reset after " + std::to_string(settings.reset_period_s) + " s, not a day");
  }
  if (!settings.on_non_crash_failures) add("not applied when the service stops with an error");
  if (out.empty()) return std::nullopt;
  return out;
}

std::string recovery_policy_text() {
  const RecoverySettings policy = recovery_policy();
  std::string delays;
  for (std::size_t k = 0; k < policy.actions.size(); ++k) {
    // With three delays, k = 1 adds a comma and k = 2, the last, adds "and", giving "5 s, 30 s and
    // 60 s".
    if (k > 0) delays += k + 1 == policy.actions.size() ? " and " : ", ";
    delays += std::to_string(policy.actions[k].delay_ms / 1000) + " s";
  }
  const std::string reset = policy.reset_period_s == 86400 ? "a day" : std::to_string(policy.reset_period_s) + " s";
  return "restarts after " + delays + ", failure count reset after " + reset +
         (policy.on_non_crash_failures ? ", also on an error stop" : "");
}

std::string recovery_sc_commands(const std::string& service) {
  const RecoverySettings policy = recovery_policy();
  std::string actions;
  for (const RecoveryAction& action : policy.actions) {
    if (!actions.empty()) actions += "/";
    actions += (action.type == RECOVERY_ACTION_RESTART ? "restart/" : "/") + std::to_string(action.delay_ms);
  }
  // The spaces after "reset=" and "actions=" belong to the syntax of sc, which expects the value
  // as a separate argument.
  return "sc failure " + service + " reset= " + std::to_string(policy.reset_period_s) + " actions= " + actions +
         " and sc failureflag " + service + (policy.on_non_crash_failures ? " 1" : " 0");
}

}  // namespace zel
