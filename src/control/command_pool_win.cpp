#include "control/command_pool_win.h"

#include <exception>
#include <functional>
#include <memory>
#include <utility>

#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "control/client_identity_win.h"
#include "logging/request_record_win.h"

namespace zel {

namespace {

// Runs the command as the client named, turning what it throws into the
// failure the caller rethrows.
std::exception_ptr run_command(const Command& command, const Request& request, ClientIdentity& client,
                               const std::vector<unsigned char>* client_sid, Response& response) {
  try {
    if (client_sid != nullptr) client.user = account_name(*client_sid);
    response = command.run(request, client);
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

}  // namespace

Response refuse_request(RefusalLog& refusals, std::string_view cmd, const ClientIdentity& client,
                        std::string_view why) {
  ClientIdentity named = client;
  if (named.user == "?" && !named.sid.empty()) named.user = named.sid;  // not named yet: no lookup on this thread
  RequestRecord record(refusals, requested_by(cmd, named));
  record.add(std::string(cmd) + ": " + std::string(why));
  return error_response(std::string(why));
}

bool client_still_connected(HANDLE pipe) {
  DWORD available = 0;
  // A client that closed its end leaves ERROR_BROKEN_PIPE (or, once the
  // instance is disconnected, ERROR_PIPE_NOT_CONNECTED); any failure means
  // there is nobody to act for.
  return PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr) != FALSE;
}

CommandPool::CommandPool(RefusalLog& refusals, std::size_t max_threads) : refusals_(refusals), shared_(max_threads) {}

CommandPool::Lane* CommandPool::lane_of(CommandLane lane) {
  switch (lane) {
    case CommandLane::core_start: return &core_start_;
    case CommandLane::routes: return &routes_;
    case CommandLane::shared: break;
  }
  return nullptr;
}

asio::awaitable<Response> CommandPool::run(const Command& command, const Request& request, ClientIdentity client,
                                           const std::vector<unsigned char>* client_sid, LaneTurn turn) {
  if (Lane* lane = lane_of(command.lane)) {
    co_return co_await run_in_lane(*lane, command, request, std::move(client), client_sid, turn);
  }
  co_return co_await run_shared(command, request, std::move(client), client_sid);
}

asio::awaitable<Response> CommandPool::run_shared(const Command& command, const Request& request, ClientIdentity client,
                                                  const std::vector<unsigned char>* client_sid) {
  auto executor = co_await asio::this_coro::executor;
  // The caller's frame, and with it everything captured by reference, waits
  // until the handler resumes it.
  auto initiate = [this, &command, &request, &client, client_sid, executor](auto handler) {
    auto shared = std::make_shared<decltype(handler)>(std::move(handler));
    shared_.submit([shared, &command, &request, &client, client_sid, executor, work = asio::make_work_guard(executor)] {
      Response response;
      std::exception_ptr failure = run_command(command, request, client, client_sid, response);
      asio::post(executor, [shared, failure, response = std::move(response)]() mutable {
        std::move (*shared)(failure, std::move(response));
      });
    });
  };
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, Response)>(
      initiate, asio::use_awaitable);
}

asio::awaitable<Response> CommandPool::run_in_lane(Lane& lane, const Command& command, const Request& request,
                                                   ClientIdentity client, const std::vector<unsigned char>* client_sid,
                                                   LaneTurn turn) {
  std::shared_ptr<LaneGate::Ticket> ticket = lane.gate.enter();
  if (!ticket) co_return refuse_request(refusals_, command.name, client, lane.busy);
  auto executor = co_await asio::this_coro::executor;
  // The deadline and the lane's answer meet on one strand; the ticket
  // decides which of them answers: a request that began is waited for, one
  // still waiting at its deadline never begins.
  auto strand = asio::make_strand(executor);
  auto initiate = [&, ticket, strand, executor](auto handler) {
    struct Waiting {
      decltype(handler) resume;
      asio::steady_timer deadline;
    };
    auto waiting = std::make_shared<Waiting>(Waiting{std::move(handler), asio::steady_timer(strand, turn.deadline)});
    waiting->deadline.async_wait([this, waiting, ticket, &lane, &command, &client](std::error_code ec) {
      if (ec || !lane.gate.abandon(*ticket)) return;  // answered, or running: its answer comes
      Response busy = refuse_request(refusals_, command.name, client, lane.busy);
      std::move(waiting->resume)(nullptr, std::move(busy));
    });
    // What the job reads by reference lives in the caller's frame, which
    // stays until `resume`; the job touches it only once it has begun, and
    // a ticket that began is always waited for.
    lane.thread.submit([this, waiting, ticket, &lane, &command, &request, &client, client_sid,
                        connection = turn.connection, strand, work = asio::make_work_guard(executor)] {
      if (!lane.gate.begin(*ticket)) return;  // its time ran out meanwhile: answered busy
      Response response;
      std::exception_ptr failure;
      // Only a request that waited is checked: one that ran at once is
      // carried out even when its client wrote and went (it asked, and
      // nobody was ahead of it).
      if (ticket->queued() && connection != nullptr && !client_still_connected(connection)) {
        // Nobody to act for: nothing runs, and the answer goes nowhere.
        refusals_.report(std::string(command.name) + ": pid=" + std::to_string(client.pid) + " user=" + client.sid +
                         " left before its turn; dropped");
        response = error_response("client left before its turn");
      } else {
        failure = run_command(command, request, client, client_sid, response);
      }
      lane.gate.end(*ticket);
      asio::post(strand, [waiting, failure, response = std::move(response)]() mutable {
        waiting->deadline.cancel();
        std::move(waiting->resume)(failure, std::move(response));
      });
    });
  };
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, Response)>(
      initiate, asio::use_awaitable);
}

}  // namespace zel
