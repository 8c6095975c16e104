/*
 * Converts a CivilTime to a TimePoint in three checked steps (the calendar date, then the time of
 * day, then the instant against the 64-bit nanosecond range), so each kind of bad input gets its
 * own error text.
 */
#include "util/civil_time.h"

#include <limits>

namespace quarion::util {

Result<TimePoint> TimePointFromCivil(const CivilTime& t) {
  const std::chrono::year_month_day ymd{std::chrono::year{t.year}, std::chrono::month{t.month},
                                        std::chrono::day{t.day}};
  if (t.year < 1 || t.year > 9999 || !ymd.ok()) return Error::New("day out of range");
  if (t.hour < 0 || t.hour > 23 || t.minute < 0 || t.minute > 59 || t.second < 0 || t.second > 59 ||
      t.fraction.count() < 0 || t.fraction.count() > 999'999'999) {
    return Error::New("time of day out of range");
  }
  // Days since the epoch fit easily in 64 bits; nanoseconds may not, so they are summed in 128.
  const int64_t days = std::chrono::sys_days{ymd}.time_since_epoch().count();
  // Subtracting the offset turns the written local time into UTC: 1970-01-02T01:00:00 at offset
  // 3600 gives days 1 and seconds 86400 + 3600 - 3600 = 86400.
  const int64_t seconds = days * 86400 + t.hour * 3600 + t.minute * 60 + t.second - t.offset_seconds;
  const __int128 nanos = static_cast<__int128>(seconds) * 1'000'000'000 + t.fraction.count();
  using Rep = TimePoint::duration::rep;
  static_assert(std::is_same_v<TimePoint::duration::period, std::nano>, "TimePoint counts nanoseconds");
  // A year such as 2300 passes the date checks but needs more than 9.22e18 ns, so it is refused
  // here.
  if (nanos < std::numeric_limits<Rep>::min() || nanos > std::numeric_limits<Rep>::max()) {
    return Error::New("time out of range");
  }
  return TimePoint{TimePoint::duration{static_cast<Rep>(nanos)}};
}

}  // namespace quarion::util
