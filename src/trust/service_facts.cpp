#include "trust/service_facts.h"

namespace zel {

std::string service_state_name(std::uint32_t state) {
  static constexpr const char* names[] = {"stopped",          "start pending", "stop pending", "running",
                                          "continue pending", "pause pending", "paused"};
  if (state >= 1 && state <= 7) return names[state - 1];
  return "state " + std::to_string(state);
}

std::string program_of_binary_path(std::string_view binary_path) {
  if (!binary_path.empty() && binary_path.front() == '"') {
    const std::size_t end = binary_path.find('"', 1);
    return std::string(binary_path.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1));
  }
  return std::string(binary_path);
}

}  // namespace zel
