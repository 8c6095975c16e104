// Turning a calendar date and time of day read from outside input (an RFC 3339 time, say) into a
// TimePoint without overflow: the whole date, time, fraction and zone offset at once, where
// FitsTimePoint (util/clock.h) checks a whole second only.
//
// A TimePoint counts nanoseconds in 64 bits and so holds only the instants from
// 1677-09-21T00:12:43.145224192Z to 2262-04-11T23:47:16.854775807Z. Adding calendar days to it
// unchecked wraps silently (and is undefined behaviour), so a reader of whole date-time texts goes
// through TimePointFromCivil, which refuses what the clock cannot hold (readers that build a time
// from a date and a separate time of day check with FitsTimePoint). Pure functions; thread-safe.
#pragma once

#include <chrono>
#include <cstdint>

#include "util/clock.h"
#include "util/result.h"

namespace quarion::util {

struct CivilTime {
  int year = 1970;       // 1..9999 are the years that texts carry; others are refused
  unsigned month = 1;    // 1..12
  unsigned day = 1;      // 1..days of that month
  int hour = 0;          // 0..23
  int minute = 0;        // 0..59
  int second = 0;        // 0..59
  std::chrono::nanoseconds fraction{0};  // 0..999999999 ns past the second
  int offset_seconds = 0;  // the zone offset the time was written in (east of UTC positive)
};

// The instant of `t`. Errors: "day out of range" (no such date), "time of day out of range"
// (hour, minute, second or fraction outside its range) and "time out of range" (a valid date and
// time, of any year 1..9999, that the clock cannot hold).
Result<TimePoint> TimePointFromCivil(const CivilTime& t);

}  // namespace quarion::util
