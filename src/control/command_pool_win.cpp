#include "control/command_pool_win.h"

#include <exception>
#include <functional>
#include <memory>
#include <utility>

#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "control/client_identity_win.h"

namespace zel {

CommandPool::CommandPool(std::size_t max_threads) : shared_(max_threads) {}

BlockingPool& CommandPool::threads_of(CommandLane lane) {
  switch (lane) {
    case CommandLane::core_start: return core_start_;
    case CommandLane::routes: return routes_;
    case CommandLane::shared: break;
  }
  return shared_;
}

asio::awaitable<Response> CommandPool::run(const Command& command, const Request& request, ClientIdentity client,
                                           const std::vector<unsigned char>* client_sid) {
  auto executor = co_await asio::this_coro::executor;
  // The caller's frame, and with it everything captured by reference, waits
  // until the handler resumes it.
  auto initiate = [this, &command, &request, &client, client_sid, executor](auto handler) {
    auto shared = std::make_shared<decltype(handler)>(std::move(handler));
    threads_of(command.lane)
        .submit([shared, &command, &request, &client, client_sid, executor, work = asio::make_work_guard(executor)] {
          std::exception_ptr failure;
          Response response;
          try {
            if (client_sid != nullptr) client.user = account_name(*client_sid);
            response = command.run(request, client);
          } catch (...) {
            failure = std::current_exception();
          }
          asio::post(executor, [shared, failure, response = std::move(response)]() mutable {
            std::move (*shared)(failure, std::move(response));
          });
        });
  };
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, Response)>(
      initiate, asio::use_awaitable);
}

}  // namespace zel
