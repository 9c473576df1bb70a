#include "rolling_log/core_log_queue.h"

#include <algorithm>
#include <cstring>

namespace zel {

bool ChunkQueue::try_push(std::string chunk) {
  bool wake = false;
  {
    std::lock_guard<std::mutex> guard(lock_);
    // The receiver's last batch counts until it comes back for more, so
    // that no more than `capacity_` chunks are ever held in all.
    if (closed_ || chunks_.size() + in_hand_ >= capacity_) return false;
    chunks_.push_back(std::move(chunk));
    wake = receiver_waiting_ && chunks_.size() == wake_at_;
  }
  // A wake-up is a system call on some platforms (a wineserver round trip
  // under Wine): only a receiver that sleeps needs one, and only once what
  // it waits for is there.
  if (wake) ready_.notify_one();
  return true;
}

void ChunkQueue::wait_for_chunks(std::unique_lock<std::mutex>& guard, std::size_t count,
                                 std::optional<std::chrono::steady_clock::time_point> deadline) {
  const auto there = [this, count] { return closed_ || chunks_.size() >= count; };
  wake_at_ = count;
  receiver_waiting_ = true;
  if (deadline) {
    ready_.wait_until(guard, *deadline, there);
  } else {
    ready_.wait(guard, there);
  }
  receiver_waiting_ = false;
}

std::optional<std::string> ChunkQueue::pop() {
  std::unique_lock<std::mutex> guard(lock_);
  wait_for_chunks(guard);
  if (chunks_.empty()) return std::nullopt;
  std::string chunk = std::move(chunks_.front());
  chunks_.pop_front();
  return chunk;
}

bool ChunkQueue::pop_all(std::vector<std::string>& into, std::size_t max, ChunkGather gather) {
  into.clear();
  std::unique_lock<std::mutex> guard(lock_);
  in_hand_ = 0;  // the previous batch is written
  wait_for_chunks(guard);
  // Gathering more than one take holds is pointless.
  const std::size_t gather_count = std::min(gather.count, max);
  if (gather_count > 1 && !closed_ && chunks_.size() < gather_count) {
    wait_for_chunks(guard, gather_count, std::chrono::steady_clock::now() + gather.linger);
  }
  while (!chunks_.empty() && into.size() < max) {
    into.push_back(std::move(chunks_.front()));
    chunks_.pop_front();
  }
  in_hand_ = into.size();
  return !into.empty();
}

void ChunkQueue::close() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    closed_ = true;
  }
  ready_.notify_all();
}

void CoreLogSink::offer(std::string chunk) const {
  const std::size_t length = chunk.size();
  if (!queue_->try_push(std::move(chunk))) dropped_->fetch_add(length);
}

std::optional<std::string> LineChunker::commit(std::size_t n) {
  waiting_ += n;
  const char* last_line_feed = nullptr;
  for (std::size_t i = waiting_; i > 0; --i) {
    if (buffer_[i - 1] == '\n') {
      last_line_feed = buffer_ + i - 1;
      break;
    }
  }
  std::size_t cut = 0;
  if (last_line_feed != nullptr) {
    cut = static_cast<std::size_t>(last_line_feed - buffer_) + 1;
  } else if (waiting_ == BUFFER_SIZE) {
    cut = BUFFER_SIZE;  // a line longer than the buffer
  }
  if (cut == 0) return std::nullopt;
  std::string chunk(buffer_, cut);
  std::memmove(buffer_, buffer_ + cut, waiting_ - cut);
  waiting_ -= cut;
  return chunk;
}

std::optional<std::string> LineChunker::flush() {
  if (waiting_ == 0) return std::nullopt;
  std::string chunk(buffer_, waiting_);
  waiting_ = 0;
  return chunk;
}

}  // namespace zel
