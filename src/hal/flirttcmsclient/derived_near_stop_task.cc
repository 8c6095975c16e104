#include "hal/flirttcmsclient/derived_near_stop_task.h"

#include "logging/logging.h"

namespace quarion::hal::flirttcmsclient {

// The derived near-stop stream is not part of this build yet: until it is, the speeds are read
// and dropped with a debug record, so that the poll task keeps running. Wiring it means calling
// its task here with `stop`, `rolling_stock_number` and `speeds`.
void RunDerivedNearStopTask(std::stop_token stop, const std::string& rolling_stock_number, SpeedQueue& speeds) {
  const logging::Entry log =
      logging::Entry().WithField("sensor", "speedoverground").WithField("rollingStockNumber", rolling_stock_number);
  while (auto s = speeds.Pop(stop)) {
    log.Debugf("Speed %g read; no derived near stop in this build.", s->Speed);
  }
}

}  // namespace quarion::hal::flirttcmsclient
