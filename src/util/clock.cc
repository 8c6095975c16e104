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

Clock& SteadyClock() {
  static auto* clock = new MonotonicClock();  // never freed, like SystemClock
  return *clock;
}

Clock& SystemClock() {
  static auto* clock = new RealClock();  // never freed: tasks may read it while the process exits
  return *clock;
}

}  // namespace quarion::util
