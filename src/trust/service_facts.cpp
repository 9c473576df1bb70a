/*
 * Puts a service's registration and status into text. registration_differences gathers a phrase
 * for each setting that departs from the expected constants, while the other functions turn a
 * state number into a name and a command line into a program path. They work on the values passed
 * in and make no system call.
 */
#include "trust/service_facts.h"

#include <algorithm>

#include "common/hex_text.h"

namespace zel {

std::string service_state_name(std::uint32_t state) {
  static constexpr const char* names[] = {"stopped",          "start pending", "stop pending", "running",
                                          "continue pending", "pause pending", "paused"};
  // States count from 1, so 4 reads names[3], "running", while 0 and 8 give "state 0" and "state
  // 8".
  if (state >= 1 && state <= 7) return names[state - 1];
  return "state " + std::to_string(state);
}

std::string registration_differences(const ServiceConfig& config) {
  std::string problems;
  const auto add = [&problems](const std::string& p) { problems += (problems.empty() ? "" : "; ") + p; };
  if (config.service_type != EXPECTED_SERVICE_TYPE) {
    add("service type 0x" + hex_text(config.service_type) + ", not its own process");
  }
  if (config.start_type != EXPECTED_START_TYPE)
    add("start type " + std::to_string(config.start_type) + ", not automatic");
  const auto lower = [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); };
  if (!std::equal(config.account.begin(), config.account.end(), EXPECTED_ACCOUNT.begin(), EXPECTED_ACCOUNT.end(),
                  [&](char a, char b) { return lower(a) == lower(b); })) {
    add("runs as " + config.account + ", not LocalSystem");
  }
  // The search for a space comes first because front() must not be called on an empty path.
  if (config.binary_path.find(' ') != std::string::npos && config.binary_path.front() != '"') {
    add("binary path " + config.binary_path + " has a space and no quotes");
  }
  return problems;
}

std::string program_of_binary_path(std::string_view binary_path) {
  if (!binary_path.empty() && binary_path.front() == '"') {
    const std::size_t end = binary_path.find('"', 1);
    return std::string(binary_path.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1));
  }
  return std::string(binary_path);
}

}  // namespace zel
