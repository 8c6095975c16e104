// The derived near stop: on FLIRT trains every speed value of the TCMS speed client becomes a
// near-stop state ("Stopped" at 5 or less, else "Rolling") that is PUT to the IT platform as a
// state determination, one PUT per speed value, without throttling.
//
// The task runs until the process ends (or until the optional stop token is requested, which the
// tests use); it owns nothing but its logger and deduplicator. The speed queue belongs to the TCMS
// client, which writes it.
#pragma once

#include <functional>
#include <stop_token>
#include <string>

#include <nlohmann/json.hpp>

#include "util/bounded_queue.h"
#include "util/clock.h"
#include "util/error.h"

namespace quarion::nearstop {

// One speed value of the TCMS, in the unit the TCMS reports.
struct SpeedOverGroundMeasurement {
  double Speed = 0;
  util::TimePoint TimeOfMeasurement{};
};

// The speed at or below which the train counts as near stop.
inline constexpr double kNearStopSpeed = 5.0;

// "Stopped" when speed <= 5.0, else "Rolling" (also for a speed that is not a number).
const char* DeriveNearStop(double speed);

// The JSON body of one derived state:
// {"QVD-Header":{"rollingStockNumber":..,"timeOfGeneration":..},
//  "StateDeterminationValues":[{"source":"TCMS","stateTime":..,"name":"NearStop",
//                               "value":"Stopped"|"Rolling","validity":true}]}
// timeOfGeneration is the clock's time, stateTime the speed's time, both as RFC3339Time text.
nlohmann::ordered_json StateDeterminationMessage(const std::string& rolling_stock_number,
                                                 const SpeedOverGroundMeasurement& speed,
                                                 const util::Clock& clock);

// Sends one body with a signal type; logs and counts its own failures.
using PutFunction = std::function<util::Error(const nlohmann::ordered_json& body,
                                              const std::string& signal_type)>;

// Reads `speeds` and PUTs each derived state with `put` and the signal type "NearStop". Without
// `put` (no target URL could be formed) every value is still derived and logged, and nothing is
// sent. Returns only when `stop` is requested.
void RunDerivedNearstop(std::stop_token stop, util::BoundedQueue<SpeedOverGroundMeasurement>& speeds,
                        const std::string& rolling_stock_number, const PutFunction& put,
                        const util::Clock& clock = util::SystemClock());

// The task the TCMS client starts: builds its logger, its own deduplicator and the PUT sender to
// the URL of IT_STATEDETERMINATION_URL (or the IT host with "/v1/statedetermination"), then runs
// RunDerivedNearstop. Without a usable target URL the values are still read, derived and logged.
// Runs for the life of the process unless `stop` is requested.
void ProcessSpeedMeasurementsForDerivedNearstop(const std::string& rolling_stock_number,
                                                util::BoundedQueue<SpeedOverGroundMeasurement>& speeds,
                                                std::stop_token stop = {});

}  // namespace quarion::nearstop
