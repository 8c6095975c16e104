// The GNSS stream's chain-monitoring values, set for every fix under the title "FromRS_GNSS":
// gauges Latitude, Longitude and Heading, and the timestamp TimeOfMeasurement. Thread-safe (the
// registry is).
#pragma once

#include "streams/gnss/measurement.h"

namespace quarion::streams::gnss {

void RecordGauges(const Measurement& m);

}  // namespace quarion::streams::gnss
