// The body that the GNSS stream PUTs to the IT platform for a fix (the raw fix of either antenna,
// not the centre position), with its keys in the platform's order. Pure; thread-safe.
#pragma once

#include <nlohmann/json.hpp>

#include "streams/gnss/measurement.h"
#include "util/clock.h"

namespace quarion::streams::gnss {

// {"QVD-Header": {"rollingStockNumber", "timeOfGeneration"}, "gnssValues": {"dilutionOfPrecision",
// "heading", "speedOverGround", "position", "measurementMetaData"}}. The generation time is the
// clock's now, taken at conversion.
nlohmann::ordered_json ConvertREST(const Measurement& m, const util::Clock& clock = util::SystemClock());

}  // namespace quarion::streams::gnss
