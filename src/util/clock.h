// An injectable wall clock: production code asks a Clock for the time so tests can fix it.
// SystemClock() is process-wide and thread-safe; FakeClock is thread-safe too.
#pragma once

#include <chrono>
#include <mutex>

namespace quarion::util {

using TimePoint = std::chrono::system_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint Now() const = 0;
};

// Whether a TimePoint can hold `t`: its 64-bit count of nanoseconds reaches from 1677-09-21 to
// 2262-04-11. A date read from outside input is checked with this before it is converted, so that
// no year wraps around into another one.
bool FitsTimePoint(std::chrono::sys_seconds t);

// The operating system's wall clock.
Clock& SystemClock();

// The steady (monotonic) clock dressed as a Clock: its readings only serve to measure periods,
// which a step of the wall clock by time synchronisation must not stretch or cut.
Clock& SteadyClock();

// A clock that stands still until a test moves it.
class FakeClock : public Clock {
 public:
  explicit FakeClock(TimePoint start = TimePoint{}) : now_(start) {}
  TimePoint Now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }
  void Set(TimePoint t) {
    std::lock_guard lock(mu_);
    now_ = t;
  }
  template <class Rep, class Period>
  void Advance(std::chrono::duration<Rep, Period> d) {
    std::lock_guard lock(mu_);
    now_ += std::chrono::duration_cast<TimePoint::duration>(d);
  }

 private:
  mutable std::mutex mu_;  // guards now_
  TimePoint now_;
};

}  // namespace quarion::util
