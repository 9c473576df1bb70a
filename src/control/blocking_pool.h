// Threads for work that waits (processes, files, locks), apart from the
// threads that accept and answer clients: a slow command then delays no one
// else. Threads are started on demand, up to a bound, and kept for later
// work; beyond the bound, work waits in order for a free thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace zel {

class BlockingPool {
 public:
  using StartThread = std::function<bool(std::function<void()>)>;

  // `start_thread` starts a detached thread running its argument and says
  // whether it did; the pool's threads live until the process ends, so the
  // pool itself must too.
  BlockingPool(std::size_t max_threads, StartThread start_thread);
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Queues `work`; starts a thread when none is idle and the bound allows.
  // With no thread at all (none could be started), runs what waits right
  // here. Work that throws is ended quietly: work must report its own
  // failures.
  void submit(std::function<void()> work);

  std::size_t threads() const;

 private:
  void serve();
  static void run(const std::function<void()>& work);

  mutable std::mutex lock_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> queue_;
  std::size_t max_threads_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
  StartThread start_thread_;
};

}  // namespace zel
