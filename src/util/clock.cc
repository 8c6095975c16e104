#include "util/clock.h"

namespace quarion::util {

namespace {
class RealClock : public Clock {
 public:
  TimePoint Now() const override { return std::chrono::system_clock::now(); }
};
}  // namespace

Clock& SystemClock() {
  static auto* clock = new RealClock();  // never freed: tasks may read it while the process exits
  return *clock;
}

}  // namespace quarion::util
