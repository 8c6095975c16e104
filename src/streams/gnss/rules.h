// The GNSS stream's judgement of a fix: whether the antenna position can be used, where the
// vehicle's centre lies given the antenna's mounting offsets, and whether the heading can be
// trusted. Pure functions, except ReliableHeadingSelector, which keeps the last reliable heading
// and belongs to the one stream task that asks it (not thread-safe).
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "streams/gnss/enriched_measurement.h"
#include "streams/gnss/measurement.h"
#include "util/clock.h"

namespace quarion::streams::gnss {

// Applies every check and collects the code of each that fails, in this order: "NoFix" (GpsMode
// empty or "NoFix"), "LOSAT" (fewer than 3 satellites), "NOFIXQUALITY" (fix quality 0),
// "HIHDOP" (the Position's HDOP 3.0 or more), "NOPOS" (latitude and longitude both within
// ±0.000001, exclusive). Reliable exactly when none failed.
AntennaPositionValidationResult ValidateAntennaPosition(const Measurement& m);

// The centre of the vehicle from the antenna's position and heading (degrees) and its offsets X
// and Y on the vehicle (millimetres; "cab2" mirrors them). Returns (latitude, longitude).
std::pair<double, double> CalculateCenterPosition(int64_t offset_x, int64_t offset_y, const std::string& cab,
                                                  double latitude, double longitude, double heading);

// Change of heading in degrees per second between two fixes; a change of 270 degrees or more is
// taken the short way round (350 -> 10 is 20). Zero time difference gives 0; a negative one a
// negative result.
double CalcAngularAcceleration(util::TimePoint last_time, util::TimePoint current_time, double last_heading,
                               double current_heading);

// Decides per fix whether its heading can be trusted. Rules, the first that applies wins:
// "stopped (gnss speed)" (no valid near-stop state and speed at most 5 km/h), "stopped (nearstop)"
// (a valid near-stop state says stopped), "no course" (the receiver sent no course, so the heading
// 0 means nothing), "angular acceleration" (3 degrees per second or more since the last reliable
// fix), "too old" (the fix is 30 s or more behind the clock). Only a reliable answer moves the
// last reliable time and heading.
class ReliableHeadingSelector {
 public:
  // The last reliable time starts 60 s before now, the last heading at 0.
  explicit ReliableHeadingSelector(const util::Clock& clock = util::SystemClock());

  // `near_stop_stopped`: the latest near-stop state when it is valid (a known Stopped value with
  // validity true), nullopt when there is none or it is not valid. Returns (reliable, reason).
  std::pair<bool, std::string> Select(std::optional<bool> near_stop_stopped, const Measurement& m);

 private:
  const util::Clock& clock_;
  util::TimePoint last_time_;
  double last_heading_ = 0;
};

}  // namespace quarion::streams::gnss
