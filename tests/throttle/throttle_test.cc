#include "throttle/throttle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "util/clock.h"

namespace quarion::throttle {
namespace {

using namespace std::chrono_literals;

const util::TimePoint kStart = util::TimePoint{} + std::chrono::hours(1000);

// Whether Next would return at once: it is run on a helper thread that Stop releases otherwise.
bool Released(Throttler& t) {
  std::atomic<bool> done{false};
  bool result = false;
  std::thread th([&] {
    result = t.Next();
    done = true;
  });
  for (int i = 0; i < 20 && !done; ++i) std::this_thread::sleep_for(5ms);
  bool released = done.load();
  if (!released) t.Stop();
  th.join();
  return released && result;
}

TEST(ThrottlerTest, ReleasesOnlyMoreThanOnePeriodAfterTheLastRunStarted) {
  util::FakeClock clock(kStart);
  Throttler t(60s, false, &clock);
  t.Trigger();  // the first trigger releases at once
  ASSERT_TRUE(t.Next());
  clock.Advance(30s);
  t.Trigger();  // inside the period: dropped
  clock.Advance(30s);
  t.Trigger();  // exactly one period: dropped
  EXPECT_FALSE(Released(t));
}

TEST(ThrottlerTest, TriggerAfterThePeriodReleases) {
  util::FakeClock clock(kStart);
  Throttler t(60s, false, &clock);
  t.Trigger();
  ASSERT_TRUE(t.Next());
  clock.Advance(60s + 1ns);
  t.Trigger();
  t.Trigger();  // a pending release absorbs further triggers
  EXPECT_TRUE(t.Next());
  clock.Advance(61s);
  t.Trigger();
  EXPECT_TRUE(Released(t));
}

TEST(ThrottlerTest, StopEndsTheTaskEvenWithAReleasePending) {
  util::FakeClock clock(kStart);
  Throttler t(1s, false, &clock);
  t.Trigger();
  t.Stop();
  EXPECT_FALSE(t.Next());
  t.Stop();  // repeatable
  t.Trigger();
  EXPECT_FALSE(t.Next());
}

TEST(ThrottlerTest, TrailingReleasesATriggerInsideThePeriodLater) {
  Throttler t(20ms, true);  // the monotonic clock
  t.Trigger();
  ASSERT_TRUE(t.Next());
  t.Trigger();  // inside the period: released when it ends, without another trigger
  EXPECT_TRUE(t.Next());
}

TEST(ThrottleFuncTest, RunsOncePerReleaseAndStops) {
  util::FakeClock clock(kStart);
  std::mutex mu;
  std::condition_variable cv;
  int runs = 0;
  auto task = ThrottleFunc(
      10s, false,
      [&] {
        std::lock_guard lock(mu);
        ++runs;
        cv.notify_all();
      },
      &clock);
  auto wait_runs = [&](int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return runs >= n; });
  };
  task->Trigger();
  ASSERT_TRUE(wait_runs(1));
  clock.Advance(11s);
  task->Trigger();
  ASSERT_TRUE(wait_runs(2));
  task->Stop();
  task->Join();  // the thread has ended
  clock.Advance(11s);
  task->Trigger();
  task->Join();  // repeatable
  std::lock_guard lock(mu);
  EXPECT_EQ(runs, 2);
}

}  // namespace
}  // namespace quarion::throttle
