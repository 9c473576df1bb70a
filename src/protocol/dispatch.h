// Answers one request line: parse, pick the command by name, run it.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string_view>

#include "protocol/client_identity.h"
#include "protocol/request.h"
#include "protocol/response.h"

namespace zel {

// One command of the protocol. Operations run synchronously on the calling
// thread and turn every failure into a `Response`; a command that acts on
// the helper's state is bound to it when the table is made. A command that waits for
// processes, files or locks is marked `blocks`, so the server runs it off the
// threads that accept and answer everyone else. A command that records who
// asked for it is marked `names_client`: the server then reads the client's
// process and account (which costs system calls) before running it; other
// commands see the session only.
//
// A blocking command may have a lane of its own: the commands of one lane
// run one at a time, on one thread of their own, in the order they came. A
// command that opens files users can hold (an exclusive oplock stalls the
// open) then stalls its lane only, never the threads everyone else needs.
enum class CommandLane { shared, core_start, routes };

struct Command {
  std::string_view name;
  std::function<Response(const Request&, const ClientIdentity&)> run;
  bool blocks = false;
  bool names_client = false;
  CommandLane lane = CommandLane::shared;
};

// A command that does not look at its client, as a `Command::run`.
template <Response (*run)(const Request&)>
Response without_client(const Request& request, const ClientIdentity&) {
  return run(request);
}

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

// dispatch_request, then the command on the calling thread for `client`.
// Never fails.
Response handle_request(std::string_view line, std::span<const Command> commands, const ClientIdentity& client = {});

}  // namespace zel
