/*
 * Turns a request line into a response: the line is parsed, its name looked up in the caller's
 * table, and either an error answer or the matched command's result comes back.
 */
#include "protocol/dispatch.h"

#include <iterator>

namespace zel {

Response ping_command(const Request&) {
  Response response = ok_response();
  response.version = std::string(HELPER_VERSION);
  response.capabilities.emplace(std::begin(CAPABILITIES), std::end(CAPABILITIES));
  return response;
}

std::span<const Command> portable_commands() {
  // Static, because the returned span still refers to the array after the call ends.
  static const Command kCommands[] = {{"ping", &without_client<&ping_command>}};
  return kCommands;
}

Dispatch dispatch_request(std::string_view line, std::span<const Command> commands) {
  auto request = parse_request(line);
  if (!request) return {error_response("bad json: " + request.error().message()), nullptr, {}};
  for (const Command& command : commands) {
    // The result points into `commands`, so that table must outlive it.
    if (command.name == request->cmd) return {std::nullopt, &command, std::move(request).value()};
  }
  return {error_response("unimplemented cmd '" + request->cmd + "'"), nullptr, {}};
}

Response handle_request(std::string_view line, std::span<const Command> commands, const ClientIdentity& client) {
  Dispatch dispatch = dispatch_request(line, commands);
  // Without an answer, `command` is set.
  if (dispatch.answer) return std::move(*dispatch.answer);
  return dispatch.command->run(dispatch.request, client);
}

}  // namespace zel
