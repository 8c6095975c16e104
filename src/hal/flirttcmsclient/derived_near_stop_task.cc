/*
 * Runs the derived near-stop processing over the speed queue, passing this task's stop token so
 * the processing can be asked to end.
 */
#include "hal/flirttcmsclient/derived_near_stop_task.h"

#include "streams/nearstop/derived_nearstop.h"

namespace quarion::hal::flirttcmsclient {

void RunDerivedNearStopTask(std::stop_token stop, const std::string& rolling_stock_number, SpeedQueue& speeds) {
  nearstop::ProcessSpeedMeasurementsForDerivedNearstop(rolling_stock_number, speeds, stop);
}

}  // namespace quarion::hal::flirttcmsclient
