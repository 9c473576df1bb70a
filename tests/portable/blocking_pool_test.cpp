#include "control/blocking_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace zel {
namespace {

using namespace std::chrono_literals;

// Work that holds its thread until released.
struct Gate {
  std::promise<void> open;
  std::shared_future<void> opened = open.get_future().share();
};

TEST(BlockingPoolTest, GrowsForWaitingWorkUpToItsBoundThenQueues) {
  BlockingPool pool(3);
  Gate gate;
  std::atomic<int> started{0};
  std::atomic<int> finished{0};
  for (int i = 0; i < 5; ++i) {
    pool.submit([&, opened = gate.opened] {
      ++started;
      opened.wait();
      ++finished;
    });
  }
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (started < 3 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(pool.threads(), 3u);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(started.load(), 3);  // the other two wait for a thread
  gate.open.set_value();
  while (finished < 5 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(finished.load(), 5);
  // Idle threads are reused, not added to.
  std::promise<void> done;
  pool.submit([&] { done.set_value(); });
  done.get_future().wait();
  EXPECT_EQ(pool.threads(), 3u);
}

TEST(BlockingPoolTest, RunsWorkOnTheCallerWhenNoThreadCanStart) {
  BlockingPool pool(4, [](std::function<void()>) { return std::optional<std::thread>(); });
  const std::thread::id caller = std::this_thread::get_id();
  std::thread::id ran_on;
  pool.submit([&] { ran_on = std::this_thread::get_id(); });
  EXPECT_EQ(ran_on, caller);
  EXPECT_EQ(pool.threads(), 0u);
}

// The owner may go as soon as the pool is gone: what was queued has run and
// no thread of the pool is left.
TEST(BlockingPoolTest, DestroyingThePoolRunsWhatWaitsAndEndsItsThreads) {
  Gate gate;
  std::atomic<int> finished{0};
  auto pool = std::make_unique<BlockingPool>(2);
  for (int i = 0; i < 5; ++i) {
    pool->submit([&, opened = gate.opened] {
      opened.wait();
      ++finished;
    });
  }
  std::thread opener([&] {
    std::this_thread::sleep_for(50ms);
    gate.open.set_value();
  });
  pool.reset();
  EXPECT_EQ(finished.load(), 5);
  opener.join();
}

}  // namespace
}  // namespace zel
