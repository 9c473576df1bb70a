// The reader's line cutting, the bounded queue and the one-shot hand-off.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "rolling_log/core_log_queue.h"

namespace zel {
namespace {

// Feeds `stream` to a chunker in reads of at most `read_size` bytes.
std::vector<std::string> chunks_of(const std::string& stream, std::size_t read_size) {
  LineChunker chunker;
  std::vector<std::string> chunks;
  std::size_t at = 0;
  while (at < stream.size()) {
    auto space = chunker.free_space();
    const std::size_t n = std::min({space.size(), read_size, stream.size() - at});
    std::memcpy(space.data(), stream.data() + at, n);
    at += n;
    if (auto chunk = chunker.commit(n)) chunks.push_back(*chunk);
  }
  if (auto rest = chunker.flush()) chunks.push_back(*rest);
  return chunks;
}

TEST(LineChunkerTest, CutsAtTheLastLineFeed) {
  for (std::size_t read_size : {1u, 3u, 100u, 8192u}) {
    EXPECT_EQ(chunks_of("abcde\nfgh", read_size), (std::vector<std::string>{"abcde\n", "fgh"})) << read_size;
    const std::string long_line = std::string(10'000, 'x') + "\n";
    const auto chunks = chunks_of(long_line, read_size);
    ASSERT_EQ(chunks.size(), 2u) << read_size;
    EXPECT_EQ(chunks[0], std::string(8192, 'x'));
    EXPECT_EQ(chunks[1], std::string(1808, 'x') + "\n");
  }
  // Several lines in one read go as one chunk, up to the last line feed.
  EXPECT_EQ(chunks_of("a\nb\nc", 8192), (std::vector<std::string>{"a\nb\n", "c"}));
  EXPECT_TRUE(chunks_of("", 8192).empty());
}

TEST(ChunkQueueTest, DropsWhatDoesNotFitAndCountsIt) {
  auto queue = std::make_shared<ChunkQueue>(2);
  auto dropped = std::make_shared<std::atomic<std::uint64_t>>(0);
  const CoreLogSink sink(queue, dropped);
  sink.offer("one");
  sink.offer("two");
  sink.offer("three");  // full: dropped, never waits
  EXPECT_EQ(dropped->load(), 5u);
  EXPECT_EQ(queue->pop(), "one");
  queue->close();
  sink.offer("four");  // receiver gone
  EXPECT_EQ(dropped->load(), 9u);
  EXPECT_EQ(queue->pop(), "two");
  EXPECT_EQ(queue->pop(), std::nullopt);
}

// The writer's batch counts against the bound until it has been written:
// never more than the capacity is held in all.
TEST(ChunkQueueTest, TheReceiversBatchCountsUntilItComesBack) {
  ChunkQueue queue(2);
  ASSERT_TRUE(queue.try_push("one"));
  ASSERT_TRUE(queue.try_push("two"));
  std::vector<std::string> batch;
  ASSERT_TRUE(queue.pop_all(batch, 2));
  EXPECT_EQ(batch, (std::vector<std::string>{"one", "two"}));
  EXPECT_FALSE(queue.try_push("three"));  // "one" and "two" are still being written
  std::thread receiver([&] { queue.pop_all(batch, 2); });
  // Once the receiver asks again, its places are free.
  bool pushed = false;
  for (int i = 0; i < 5000 && !pushed; ++i) {
    pushed = queue.try_push("four");
    if (!pushed) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(pushed);
  receiver.join();
  EXPECT_EQ(batch, (std::vector<std::string>{"four"}));
}

TEST(ChunkQueueTest, GathersUpToTheCountOrForTheLinger) {
  using namespace std::chrono_literals;
  ChunkQueue queue(8);
  std::vector<std::string> batch;

  // A lone chunk goes once the linger is over.
  queue.try_push("a");
  EXPECT_TRUE(queue.pop_all(batch, 8, {3, 20ms}));
  EXPECT_EQ(batch, (std::vector<std::string>{"a"}));

  // Chunks that come while it lingers go with it; the count ends the wait
  // long before the linger would.
  const auto start = std::chrono::steady_clock::now();
  std::thread sender([&queue] {
    for (const char* chunk : {"b", "c", "d"}) {
      std::this_thread::sleep_for(5ms);
      queue.try_push(chunk);
    }
  });
  EXPECT_TRUE(queue.pop_all(batch, 8, {3, 60s}));
  sender.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  EXPECT_EQ(batch, (std::vector<std::string>{"b", "c", "d"}));

  // Closing ends the linger; what waits is still delivered, then nothing.
  queue.try_push("e");
  std::thread closer([&queue] {
    std::this_thread::sleep_for(5ms);
    queue.close();
  });
  EXPECT_TRUE(queue.pop_all(batch, 8, {3, 60s}));
  closer.join();
  EXPECT_EQ(batch, (std::vector<std::string>{"e"}));
  EXPECT_FALSE(queue.pop_all(batch, 8, {3, 60s}));
}

TEST(OneShotTest, DeliversOnceOrReportsTheSenderGone) {
  auto [sender, receiver] = OneShot<int>::make();
  std::thread waiter([&receiver = receiver] { EXPECT_EQ(receiver.wait(), 7); });
  sender.send(7);
  waiter.join();

  auto [silent, left] = OneShot<int>::make();
  { auto gone = std::move(silent); }
  EXPECT_EQ(left.wait(), std::nullopt);
}

}  // namespace
}  // namespace zel
