// Reading the "client error" entries of a helper log: which were written,
// how many the summaries say were held back, and whether any 10 s held more
// than the log allows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <sstream>
#include <string>

namespace zel::testing {

struct ClientErrorTally {
  std::size_t written = 0;           // "client error: …" entries other than summaries
  std::size_t summaries = 0;         // "client error: {n} more in the last 10 s not logged"
  std::size_t held = 0;              // the sum of their n
  std::size_t most_in_10s = 0;       // the most entries (summaries too) within any 10 s
  std::deque<std::string> messages;  // of the written ones, after "client error: "

  std::size_t count(const std::string& message) const {
    std::size_t n = 0;
    for (const std::string& m : messages) n += m == message ? 1 : 0;
    return n;
  }
};

// `log`: "[unix_ms=N] message" lines.
inline ClientErrorTally tally_client_errors(const std::string& log) {
  ClientErrorTally tally;
  std::deque<std::uint64_t> recent;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    const auto close = line.find("] client error: ");
    if (line.rfind("[unix_ms=", 0) != 0 || close == std::string::npos) continue;
    const std::uint64_t ms = std::stoull(line.substr(9, close - 9));
    const std::string message = line.substr(close + 16);
    const auto more = message.find(" more in the last 10 s not logged");
    if (more != std::string::npos && more + 33 == message.size()) {
      ++tally.summaries;
      tally.held += std::stoull(message.substr(0, more));
    } else {
      ++tally.written;
      tally.messages.push_back(message);
    }
    recent.push_back(ms);
    while (ms - recent.front() >= 10'000) recent.pop_front();
    if (recent.size() > tally.most_in_10s) tally.most_in_10s = recent.size();
  }
  return tally;
}

}  // namespace zel::testing
