// Threads for work that waits (processes, files, locks), apart from the
// threads that accept and answer clients: a slow command then delays no one
// else. Threads are started on demand, up to a bound, and kept for later
// work; beyond the bound, work waits in order for a free thread. The pool
// owns its threads: destroying it runs what is queued, then waits for every
// thread to end.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace zel {

class BlockingPool {
 public:
  // Starts a thread running its argument, or says it could not.
  using StartThread = std::function<std::optional<std::thread>(std::function<void()>)>;

  explicit BlockingPool(std::size_t max_threads, StartThread start_thread = &start_std_thread);
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;
  // Waits for all queued and running work: whatever owns the pool must
  // outlive what that work touches. Never call it from work of the pool.
  ~BlockingPool();

  // Queues `work`; starts a thread when none is idle and the bound allows.
  // With no thread at all (none could be started), runs what waits right
  // here. Work that throws is ended quietly: work must report its own
  // failures.
  void submit(std::function<void()> work);

  std::size_t threads() const;

  static std::optional<std::thread> start_std_thread(std::function<void()> body);

 private:
  void serve();
  static void run(const std::function<void()>& work);

  mutable std::mutex lock_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> queue_;
  std::size_t max_threads_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> started_;  // under lock_; joined by the destructor
  StartThread start_thread_;
};

}  // namespace zel
