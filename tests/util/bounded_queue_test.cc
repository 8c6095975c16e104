#include "util/bounded_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "util/cancel.h"
#include "util/wait_group.h"

namespace quarion::util {
namespace {

using namespace std::chrono_literals;

TEST(BoundedQueueTest, KeepsOrderAndDropsOnlyOnTryPush) {
  BoundedQueue<int> q(2);
  EXPECT_TRUE(q.TryPush(1));
  q.Push(2);
  EXPECT_FALSE(q.TryPush(3));  // full: dropped
  std::stop_source never;
  EXPECT_EQ(q.Pop(never.get_token()), 1);
  EXPECT_EQ(q.Pop(never.get_token()), 2);
  EXPECT_FALSE(q.TryPop());
}

TEST(BoundedQueueTest, PopWakesOnCancellation) {
  BoundedQueue<int> q(1);
  std::stop_source stop;
  std::optional<int> got = 42;
  std::thread reader([&] { got = q.Pop(stop.get_token()); });
  std::this_thread::sleep_for(10ms);
  stop.request_stop();
  reader.join();
  EXPECT_FALSE(got.has_value());
}

TEST(BoundedQueueTest, BlockedWriterGivesUpOnlyWithToken) {
  BoundedQueue<int> q(1);
  q.Push(1);
  std::stop_source stop;
  bool pushed = true;
  std::thread writer([&] { pushed = q.Push(2, stop.get_token()); });
  std::this_thread::sleep_for(10ms);
  stop.request_stop();
  writer.join();
  EXPECT_FALSE(pushed);
  EXPECT_EQ(q.size(), 1u);
}

TEST(BoundedQueueTest, ManyWritersLoseNothing) {
  BoundedQueue<int> q(3);
  constexpr int kWriters = 4, kEach = 500;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&q, w] {
      for (int i = 0; i < kEach; ++i) q.Push(w * kEach + i);
    });
  }
  std::stop_source never;
  std::vector<int> seen(kWriters * kEach, 0);
  for (int i = 0; i < kWriters * kEach; ++i) ++seen[static_cast<size_t>(*q.Pop(never.get_token()))];
  for (auto& t : writers) t.join();
  for (int s : seen) EXPECT_EQ(s, 1);
}

TEST(WaitGroupTest, WaitReturnsWhenAllDone) {
  WaitGroup wg;
  wg.Add(2);
  EXPECT_FALSE(wg.WaitFor(1ms));
  std::thread a([&] { wg.Done(); });
  std::thread b([&] { wg.Done(); });
  wg.Wait();
  a.join();
  b.join();
  EXPECT_EQ(wg.Count(), 0);
}

TEST(SleepForTest, CancelEndsSleepEarly) {
  std::stop_source stop;
  EXPECT_TRUE(SleepFor(stop.get_token(), 1ms));
  std::thread canceller([&] { stop.request_stop(); });
  EXPECT_FALSE(SleepFor(stop.get_token(), 1h));
  canceller.join();
}

}  // namespace
}  // namespace quarion::util
