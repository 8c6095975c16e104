// The reader of the speed queue: the derived near-stop task that the TCMS client starts next to
// its poll task. Every speed value becomes a near-stop state for the IT platform.
//
// The task runs on its own thread until `stop` is requested (the service never asks; its tasks
// end with the process). It only reads the queue, which the TCMS client owns.
#pragma once

#include <stop_token>
#include <string>

#include "hal/flirttcmsclient/speed.h"

namespace quarion::hal::flirttcmsclient {

// Runs the derived near stop (nearstop::ProcessSpeedMeasurementsForDerivedNearstop) over `speeds`
// for the train `rolling_stock_number`: one near-stop state PUT to IT_STATEDETERMINATION_URL per
// speed. It keeps reading the queue also without a usable IT address.
void RunDerivedNearStopTask(std::stop_token stop, const std::string& rolling_stock_number, SpeedQueue& speeds);

}  // namespace quarion::hal::flirttcmsclient
