// The threads that run the commands marked `blocks`, apart from the workers
// that accept and answer clients, and the hop there and back. Its owner (the
// host of the pipe server) must outlive every command: destroying the pool
// waits for the commands still running, and their answers are posted to the
// executor of the connection that asked, which must still exist then.
#pragma once

#include <cstddef>
#include <vector>

#include <asio/awaitable.hpp>

#include "control/blocking_pool.h"
#include "protocol/dispatch.h"

namespace zel {

// Commands run at once, at most; more wait their turn.
inline constexpr std::size_t MAX_COMMAND_THREADS = 64;

// A command with a lane of its own (dispatch.h) runs on that lane's one
// thread, in order; the others share up to `max_threads`.
class CommandPool {
 public:
  explicit CommandPool(std::size_t max_threads = MAX_COMMAND_THREADS);

  // Runs `command` on a thread of the pool and resumes the caller on its own
  // executor with the response, or rethrows what the command threw. When
  // `client_sid` is given, `client.user` is named from it there first:
  // naming an account may wait for a domain controller.
  asio::awaitable<Response> run(const Command& command, const Request& request, ClientIdentity client,
                                const std::vector<unsigned char>* client_sid);

 private:
  BlockingPool& threads_of(CommandLane lane);

  BlockingPool shared_;
  BlockingPool core_start_{1};
  BlockingPool routes_{1};
};

}  // namespace zel
