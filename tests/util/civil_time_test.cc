#include "util/civil_time.h"

#include <gtest/gtest.h>

namespace quarion::util {
namespace {

using namespace std::chrono;

TEST(CivilTimeTest, ConvertsOrRefusesWithTheReason) {
  struct Case {
    CivilTime t;
    const char* error;  // nullptr: converts
    TimePoint want{};
  };
  const Case cases[] = {
      {{.year = 1970}, nullptr, TimePoint{}},
      {{.year = 2024, .month = 2, .day = 29, .hour = 23, .minute = 59, .second = 59, .fraction = 999'999'999ns},
       nullptr, sys_days{2024y / 2 / 29} + 23h + 59min + 59s + 999'999'999ns},
      {{.year = 2023, .month = 11, .day = 10, .hour = 10, .offset_seconds = 3600}, nullptr,
       sys_days{2023y / 11 / 10} + 9h},
      {{.year = 2262, .month = 4, .day = 11, .hour = 23, .minute = 47, .second = 16, .fraction = 854'775'807ns},
       nullptr, TimePoint::max()},
      {{.year = 1677, .month = 9, .day = 21, .hour = 0, .minute = 12, .second = 43, .fraction = 145'224'192ns},
       nullptr, TimePoint::min()},
      {{.year = 2262, .month = 4, .day = 11, .hour = 23, .minute = 47, .second = 16, .fraction = 854'775'808ns},
       "time out of range"},
      {{.year = 1677, .month = 9, .day = 21, .hour = 0, .minute = 12, .second = 43, .fraction = 145'224'191ns},
       "time out of range"},
      {{.year = 9999, .month = 12, .day = 31, .hour = 23, .minute = 59, .second = 59}, "time out of range"},
      {{.year = 1, .month = 1, .day = 1}, "time out of range"},
      {{.year = 0, .month = 1, .day = 1}, "day out of range"},
      {{.year = 10000, .month = 1, .day = 1}, "day out of range"},
      {{.year = 2023, .month = 2, .day = 29}, "day out of range"},
      {{.year = 2023, .month = 13, .day = 1}, "day out of range"},
      {{.year = 2023, .hour = 24}, "time of day out of range"},
      {{.year = 2023, .second = 60}, "time of day out of range"},
      {{.year = 2023, .minute = -1}, "time of day out of range"},
      {{.year = 2023, .fraction = 1s}, "time of day out of range"},
  };
  for (const auto& c : cases) {
    auto got = TimePointFromCivil(c.t);
    SCOPED_TRACE(std::to_string(c.t.year) + "-" + std::to_string(c.t.month) + "-" + std::to_string(c.t.day));
    if (c.error) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Text(), c.error);
    } else {
      ASSERT_TRUE(got.ok()) << got.error().Text();
      EXPECT_EQ(*got, c.want);
    }
  }
}

}  // namespace
}  // namespace quarion::util
