/*
 * Supplies the two process-wide clocks (the wall clock, and the steady clock recast as a
 * TimePoint) and the whole-second range check.
 */
#include "util/clock.h"

namespace quarion::util {

namespace {
class RealClock : public Clock {
 public:
  TimePoint Now() const override { return std::chrono::system_clock::now(); }
};
class MonotonicClock : public Clock {
 public:
  TimePoint Now() const override {
    return TimePoint(std::chrono::duration_cast<TimePoint::duration>(
        std::chrono::steady_clock::now().time_since_epoch()));
  }
};
}  // namespace

bool FitsTimePoint(std::chrono::sys_seconds t) {
  // Rounding inward keeps both bounds inside the nanosecond range, so a second accepted here never
  // converts past TimePoint::min or max.
  constexpr auto kFirst = std::chrono::ceil<std::chrono::seconds>(TimePoint::min());
  constexpr auto kLast = std::chrono::floor<std::chrono::seconds>(TimePoint::max());
  return t >= kFirst && t <= kLast;
}

Clock& SteadyClock() {
  static auto* clock = new MonotonicClock();  // never freed, like SystemClock
  return *clock;
}

Clock& SystemClock() {
  static auto* clock = new RealClock();  // never freed: tasks may read it while the process exits
  return *clock;
}

}  // namespace quarion::util
