// The speed values that the FLIRT TCMS client hands to the derived near-stop task, and the queue
// between the two. Plain values; the queue is thread-safe.
#pragma once

#include "streams/nearstop/derived_nearstop.h"
#include "util/bounded_queue.h"

namespace quarion::hal::flirttcmsclient {

// One valid speed of the TCMS, in the unit the TCMS reports, and when it was handled (UTC): the
// record that the derived near stop reads.
using SpeedOverGroundMeasurement = nearstop::SpeedOverGroundMeasurement;

using SpeedQueue = util::BoundedQueue<SpeedOverGroundMeasurement>;

// Capacity of the speed queue: a reader that falls behind by more holds the poll task up.
inline constexpr size_t kSpeedQueueCapacity = 10;

}  // namespace quarion::hal::flirttcmsclient
