// The control request: one JSON line from the client, read into `Request`,
// and the line a client writes for one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace zel {

struct Request {
  std::string cmd;
  std::vector<std::string> args;
  std::optional<std::uint32_t> pid;
  std::optional<std::string> dest;
  std::optional<std::string> mask;
  std::optional<std::string> gateway;
};

// Reads one request from `line` (valid UTF-8): an object with the fields
// above, or an array of them in declaration order. On failure the error is
// the reader's message, e.g. "missing field `cmd` at line 1 column 2".
Result<Request> parse_request(std::string_view line);

// One line of JSON without the line terminator, in the object form: `cmd`,
// then `args` when not empty and the optional fields present, in declaration
// order; strings escaped as answers are (response.h).
std::string encode_request(const Request& request);
// The same for a request of `cmd` alone, or with `pid`.
std::string encode_request(std::string_view cmd, std::optional<std::uint32_t> pid = std::nullopt);

}  // namespace zel
