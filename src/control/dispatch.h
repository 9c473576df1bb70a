// Answers one request line: parse, pick the command by name, run it.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "control/request.h"
#include "control/response.h"

namespace zel {

// One command of the protocol. Operations run synchronously on the calling
// thread and turn every failure into a `Response`. A command that waits for
// processes, files or locks is marked `blocks`, so the server runs it off the
// threads that accept and answer everyone else.
struct Command {
  std::string_view name;
  Response (*run)(const Request&);
  bool blocks = false;
};

// "ping": the version and the capability list; no side effects.
Response ping_command(const Request& request);

// The commands that need no operating system: "ping" only.
std::span<const Command> portable_commands();

// A request line read and matched: either the answer is settled already
// (malformed input, an unknown name) or `command` is to run on `request`.
struct Dispatch {
  std::optional<Response> answer;
  const Command* command = nullptr;
  Request request;
};

// Malformed input gives "bad json: {err}", a name not in `commands`
// (compared byte for byte, in table order) "unimplemented cmd '{cmd}'".
// `line` is already trimmed and valid UTF-8.
Dispatch dispatch_request(std::string_view line, std::span<const Command> commands);

// dispatch_request, then the command on the calling thread. Never fails.
Response handle_request(std::string_view line, std::span<const Command> commands);

}  // namespace zel
