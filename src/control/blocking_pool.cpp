#include "control/blocking_pool.h"

#include <system_error>
#include <utility>

namespace zel {

BlockingPool::BlockingPool(std::size_t max_threads, StartThread start_thread)
    : max_threads_(max_threads), start_thread_(std::move(start_thread)) {}

BlockingPool::~BlockingPool() {
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> guard(lock_);
    stopping_ = true;
    threads = std::move(started_);
  }
  ready_.notify_all();
  for (std::thread& thread : threads) {
    if (thread.joinable()) thread.join();
  }
}

std::optional<std::thread> BlockingPool::start_std_thread(std::function<void()> body) {
  try {
    return std::thread(std::move(body));
  } catch (const std::system_error&) {
    return std::nullopt;
  }
}

void BlockingPool::submit(std::function<void()> work) {
  std::unique_lock<std::mutex> guard(lock_);
  queue_.push_back(std::move(work));
  // Idle threads outnumbering the waiting work take it without help.
  if (idle_ >= queue_.size() || threads_ >= max_threads_) {
    guard.unlock();
    ready_.notify_one();
    return;
  }
  ++threads_;
  guard.unlock();
  std::optional<std::thread> started = start_thread_([this] { serve(); });
  guard.lock();
  if (started) {
    started_.push_back(std::move(*started));
    return;
  }
  --threads_;
  if (threads_ > 0) return;  // the existing threads will get to it
  // Nobody to run what waits: better late on this thread than never.
  while (!queue_.empty()) {
    std::function<void()> stranded = std::move(queue_.front());
    queue_.pop_front();
    guard.unlock();
    run(stranded);
    guard.lock();
  }
}

void BlockingPool::run(const std::function<void()>& work) {
  // Work reports its own failures; one that throws anyway must not end the
  // process with it.
  try {
    work();
  } catch (...) {
  }
}

std::size_t BlockingPool::threads() const {
  std::lock_guard<std::mutex> guard(lock_);
  return threads_;
}

void BlockingPool::serve() {
  std::unique_lock<std::mutex> guard(lock_);
  for (;;) {
    ++idle_;
    ready_.wait(guard, [this] { return !queue_.empty() || stopping_; });
    --idle_;
    if (queue_.empty()) return;  // stopping, and nothing left to run
    std::function<void()> work = std::move(queue_.front());
    queue_.pop_front();
    guard.unlock();
    run(work);
    guard.lock();
  }
}

}  // namespace zel
