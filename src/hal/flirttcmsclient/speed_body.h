// The body in which the FLIRT TCMS client PUTs one speed to the IT platform, and the reading of the
// TCMS's speed text. Pure functions; thread-safe.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "util/clock.h"

namespace quarion::hal::flirttcmsclient {

// {"QVD-Header":{"rollingStockNumber":<rsu>,"timeOfGeneration":<now>},
//  "SpeedOverGroundValues":{"rollingStockSpeedOverGround":"<speed %.1f>",
//                           "MeasurementMetaData":{"source":"TCMS","timeOfMeasurement":<now>}}}
// Both times are read from `clock` (one read each) as RFC3339Time text.
nlohmann::ordered_json BuildSpeedOverGroundForIT(const std::string& rolling_stock_number, double speed,
                                                 const util::Clock& clock = util::SystemClock());

// The speed text as a 32-bit floating-point number (decimal notation with an optional sign and
// exponent), widened to 64 bits. Nothing for an empty text, trailing characters, a value outside
// the 32-bit range or one that is not finite ("nan", "inf", "infinity" in any case).
std::optional<double> ParseSpeed(const std::string& text);

}  // namespace quarion::hal::flirttcmsclient
