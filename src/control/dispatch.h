// Answers one request line: parse, pick the command by name, run it.
#pragma once

#include <span>
#include <string_view>

#include "control/request.h"
#include "control/response.h"

namespace zel {

// One command of the protocol. Operations run synchronously on the calling
// thread, may block it, and turn every failure into a `Response`.
struct Command {
  std::string_view name;
  Response (*run)(const Request&);
};

// "ping": the version and the capability list; no side effects.
Response ping_command(const Request& request);

// The commands that need no operating system: "ping" only.
std::span<const Command> portable_commands();

// Never fails: malformed input gives "bad json: {err}", a name not in
// `commands` (compared byte for byte, in table order) gives
// "unimplemented cmd '{cmd}'". `line` is already trimmed and valid UTF-8.
Response handle_request(std::string_view line, std::span<const Command> commands);

}  // namespace zel
