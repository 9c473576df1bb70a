// The path of core output from the reader threads to the writer thread: a
// bounded queue of chunks that never makes a sender wait, the shared count
// of dropped bytes, the line-cutting reader buffer, and a one-shot hand-off.
// Portable; the threads themselves are in core_capture_win.h.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace zel {

// How ChunkQueue::pop_all gathers chunks: once the first one is there, it
// waits up to `linger` until `count` are waiting, so that a steady stream
// wakes the receiver once per `count` chunks rather than once per chunk.
struct ChunkGather {
  std::size_t count = 1;
  std::chrono::milliseconds linger{0};
};

// Bounded FIFO of byte chunks: any number of senders, one receiver. The
// bound covers the receiver's batch too: chunks taken by pop_all count
// until the receiver calls pop_all again.
class ChunkQueue {
 public:
  explicit ChunkQueue(std::size_t capacity) : capacity_(capacity) {}

  // Never blocks: false when all places are taken or the queue is closed.
  bool try_push(std::string chunk);
  // Blocks for the next chunk; nothing once closed and empty.
  std::optional<std::string> pop();
  // Blocks for the next chunk, gathers, then takes what is waiting, up to
  // `max` in all, in order, into `into` (emptied first). False once closed
  // and empty.
  bool pop_all(std::vector<std::string>& into, std::size_t max, ChunkGather gather = {});
  // No more chunks are accepted; the receiver gets what is left.
  void close();

 private:
  std::mutex lock_;
  std::condition_variable ready_;
  std::deque<std::string> chunks_;
  // Sleeps until `count` chunks are waiting or the queue is closed; with a
  // deadline, no longer than that.
  void wait_for_chunks(std::unique_lock<std::mutex>& guard, std::size_t count = 1,
                       std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

  std::size_t capacity_;
  std::size_t in_hand_ = 0;  // chunks of the receiver's last batch
  bool closed_ = false;
  bool receiver_waiting_ = false;
  std::size_t wake_at_ = 1;  // chunks that wake a sleeping receiver
};

// A sending side of the core-log queue with the shared dropped-bytes count.
// Copies feed the same queue and counter.
class CoreLogSink {
 public:
  CoreLogSink(std::shared_ptr<ChunkQueue> queue, std::shared_ptr<std::atomic<std::uint64_t>> dropped)
      : queue_(std::move(queue)), dropped_(std::move(dropped)) {}

  // Queues the chunk, or counts it as dropped when the queue is full or gone.
  // Never waits, never fails.
  void offer(std::string chunk) const;

  std::atomic<std::uint64_t>& dropped() const { return *dropped_; }

 private:
  std::shared_ptr<ChunkQueue> queue_;
  std::shared_ptr<std::atomic<std::uint64_t>> dropped_;
};

// The reader's 8,192-byte buffer: bytes are passed on up to the last line
// feed, or as a full buffer when a line is longer than that.
class LineChunker {
 public:
  static constexpr std::size_t BUFFER_SIZE = 8192;

  // Where the next read goes (never empty).
  std::span<char> free_space() { return std::span<char>(buffer_).subspan(waiting_); }
  // Accounts for `n` bytes read into free_space(); returns the chunk to pass on.
  std::optional<std::string> commit(std::size_t n);
  // At the end of the stream or a read error: the bytes still waiting.
  std::optional<std::string> flush();

 private:
  char buffer_[BUFFER_SIZE];
  std::size_t waiting_ = 0;
};

// A one-shot hand-off of one value between threads. The receiver learns
// whether a value came or the sender went away without one.
template <class T>
class OneShot {
  struct State {
    std::mutex lock;
    std::condition_variable ready;
    std::optional<T> value;
    bool closed = false;
  };

 public:
  class Sender {
   public:
    explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) {}
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&& other) noexcept {
      close();
      state_ = std::move(other.state_);
      return *this;
    }
    ~Sender() { close(); }
    void send(T value) {
      if (!state_) return;
      {
        std::lock_guard<std::mutex> guard(state_->lock);
        state_->value = std::move(value);
      }
      close();
    }

   private:
    void close() {
      if (!state_) return;
      {
        std::lock_guard<std::mutex> guard(state_->lock);
        state_->closed = true;
      }
      state_->ready.notify_all();
      state_.reset();
    }
    std::shared_ptr<State> state_;
  };

  class Receiver {
   public:
    explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}
    // Waits until the value arrives or the sender is gone.
    std::optional<T> wait() {
      std::unique_lock<std::mutex> guard(state_->lock);
      state_->ready.wait(guard, [this] { return state_->closed; });
      return std::move(state_->value);
    }

   private:
    std::shared_ptr<State> state_;
  };

  static std::pair<Sender, Receiver> make() {
    auto state = std::make_shared<State>();
    return {Sender(state), Receiver(state)};
  }
};

}  // namespace zel
