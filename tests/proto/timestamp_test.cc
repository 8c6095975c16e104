/*
 * Checks that ToTimestamp splits a time point into whole seconds and nanoseconds, with the seconds
 * floored so the nanoseconds always stay in 0 to 999'999'999. Each case pairs a time point with
 * the two fields it must give. Times before the epoch show the flooring, for example -500ms gives
 * -1 second plus 500'000'000 nanoseconds.
 */
#include "proto/timestamp.h"

#include <gtest/gtest.h>

#include <chrono>

namespace quarion::proto {
namespace {

using namespace std::chrono_literals;

TEST(ToTimestampTest, SecondsAndNonNegativeNanos) {
  struct Case {
    util::TimePoint t;
    int64_t seconds;
    int32_t nanos;
  } cases[] = {
      {util::TimePoint{}, 0, 0},
      {util::TimePoint{} + 1500ms, 1, 500'000'000},
      {util::TimePoint{} + 1'700'000'000s + 123456789ns, 1'700'000'000, 123'456'789},
      // Before 1970 the seconds go one further down so that the nanoseconds stay positive.
      {util::TimePoint{} - 500ms, -1, 500'000'000},
      {util::TimePoint{} - 2s, -2, 0},
  };
  for (const auto& c : cases) {
    auto ts = ToTimestamp(c.t);
    // The raw tick count is streamed so that a failure shows which case broke.
    EXPECT_EQ(ts.seconds(), c.seconds) << c.t.time_since_epoch().count();
    EXPECT_EQ(ts.nanos(), c.nanos) << c.t.time_since_epoch().count();
  }
}

}  // namespace
}  // namespace quarion::proto
