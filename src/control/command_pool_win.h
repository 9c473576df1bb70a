// The threads that run the commands marked `blocks`, apart from the workers
// that accept and answer clients, and the hop there and back. Its owner (the
// host of the pipe server) must outlive every command: destroying the pool
// waits for the commands still running, and their answers are posted to the
// executor of the connection that asked, which must still exist then.
#pragma once

#include <windows.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "control/blocking_pool.h"
#include "control/lane_gate.h"
#include "logging/request_record_win.h"
#include "protocol/dispatch.h"

namespace zel {

// Commands run at once, at most; more wait their turn.
inline constexpr std::size_t MAX_COMMAND_THREADS = 64;

// The answers of a lane that is busy: one command runs and one waits behind
// it already, or the waiting one's time ran out.
inline constexpr const char* CORE_START_BUSY = "busy: another tarn-start is in progress";
inline constexpr const char* ROUTES_BUSY = "busy: another route command is in progress";

// What a command that waits for its lane's turn needs of its connection:
// the pipe, to see whether its client is still there when the turn comes,
// and the time by which it must have begun.
struct LaneTurn {
  HANDLE connection = nullptr;
  std::chrono::steady_clock::time_point deadline;
};

// The answer to a request refused before it ran: `why` as its error, and
// the request's "requested by" entry with "{cmd}: {why}" written through the
// refusal bound. A client not named yet is shown by its SID.
Response refuse_request(RefusalLog& refusals, std::string_view cmd, const ClientIdentity& client, std::string_view why);

// True while the client at the other end of `pipe` is connected: a client
// that has gone leaves a broken pipe.
bool client_still_connected(HANDLE pipe);

// A command with a lane of its own (dispatch.h) runs on that lane's one
// thread, in order, one waiting behind it at most (LaneGate); the others
// share up to `max_threads`.
class CommandPool {
 public:
  // `refusals` takes the entries of busy answers and dropped requests; it
  // must outlive the pool.
  explicit CommandPool(RefusalLog& refusals, std::size_t max_threads = MAX_COMMAND_THREADS);

  RefusalLog& refusals() { return refusals_; }

  // Runs `command` on a thread of the pool and resumes the caller on its own
  // executor with the response, or rethrows what the command threw. When
  // `client_sid` is given, `client.user` is named from it there first:
  // naming an account may wait for a domain controller.
  //
  // A lane command is answered busy at once when its lane holds two already,
  // and when `turn.deadline` passes before it begins. When one that waited
  // gets its turn and its client has gone, it is dropped: nothing runs, one
  // entry goes through the refusal bound. Busy answers also go through that
  // bound.
  asio::awaitable<Response> run(const Command& command, const Request& request, ClientIdentity client,
                                const std::vector<unsigned char>* client_sid, LaneTurn turn = {});

 private:
  struct Lane {
    explicit Lane(const char* busy_text) : busy(busy_text) {}
    BlockingPool thread{1};
    LaneGate gate;
    const char* busy;
  };

  asio::awaitable<Response> run_shared(const Command& command, const Request& request, ClientIdentity client,
                                       const std::vector<unsigned char>* client_sid);
  asio::awaitable<Response> run_in_lane(Lane& lane, const Command& command, const Request& request,
                                        ClientIdentity client, const std::vector<unsigned char>* client_sid,
                                        LaneTurn turn);
  Lane* lane_of(CommandLane lane);

  RefusalLog& refusals_;
  BlockingPool shared_;
  Lane core_start_{CORE_START_BUSY};
  Lane routes_{ROUTES_BUSY};
};

}  // namespace zel
