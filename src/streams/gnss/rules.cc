/*
 * Implements the fix checks. Position validation collects error codes. The centre-position
 * projection works from the antenna offsets. The selector computes heading rates and keeps the
 * time and value of the last accepted heading between calls.
 */
#include "streams/gnss/rules.h"

#include <chrono>
#include <cmath>
#include <numbers>

namespace quarion::streams::gnss {
namespace {

// The radius is in millimetres, so the millimetre offsets divide straight into an arc angle.
constexpr double kEarthRadiusMillimetres = 6371009000.0;

}  // namespace

AntennaPositionValidationResult ValidateAntennaPosition(const Measurement& m) {
  AntennaPositionValidationResult r;
  if (m.GpsMode.empty() || m.GpsMode == "NoFix") r.Errors.push_back("NoFix");
  if (m.Position.Satellites < 3) r.Errors.push_back("LOSAT");
  if (m.Position.FixQuality.value == 0) r.Errors.push_back("NOFIXQUALITY");
  if (m.Position.HDOP >= 3.0) r.Errors.push_back("HIHDOP");
  auto near_zero = [](double v) { return v > -0.000001 && v < 0.000001; };
  if (near_zero(m.Position.Latitude) && near_zero(m.Position.Longitude)) r.Errors.push_back("NOPOS");
  r.IsReliable = r.Errors.empty();
  return r;
}

std::pair<double, double> CalculateCenterPosition(int64_t offset_x, int64_t offset_y, const std::string& cab,
                                                  double latitude, double longitude, double heading) {
  // The offsets come from the master data: they are taken as floating point, so that no value
  // can overflow (the squares of real offsets, far below 2^26 mm, are exact either way).
  double x = static_cast<double>(offset_x);
  double y = static_cast<double>(offset_y);
  // Any cab text other than exactly "cab2" keeps the offsets as given.
  if (cab == "cab2") {
    x = -x;
    y = -y;
  }
  // Turns the heading by 90 degrees and keeps it within 0 to 360: 300 gives 30, 100 gives 190.
  const double h = heading > 270 ? heading - 270 : heading + 90;
  const double a = h * std::numbers::pi / 180 - std::atan2(x, y) - std::numbers::pi;
  // Offset length as degrees of arc: 1,000,000 mm gives about 0.009 degrees.
  const double d = std::sqrt(x * x + y * y) / kEarthRadiusMillimetres * 180 / std::numbers::pi;
  // The longitude step is divided by cos(latitude); at latitude 60 it doubles.
  return {latitude + std::cos(a) * d, longitude + std::sin(a) * d / std::cos(latitude * std::numbers::pi / 180)};
}

double CalcAngularAcceleration(util::TimePoint last_time, util::TimePoint current_time, double last_heading,
                               double current_heading) {
  const auto dt = current_time - last_time;
  // A zero interval returns 0 rather than dividing by zero.
  if (dt.count() == 0) return 0;
  double dh = std::fabs(last_heading - current_heading);
  // 350 to 10 gives 340, so 20; a difference from 180 up to 270 is kept as it is.
  if (dh >= 270) dh = std::fabs(dh - 360);
  // Divided by seconds as a double: 20 degrees over 10 s gives 2.0.
  return dh / std::chrono::duration<double>(dt).count();
}

ReliableHeadingSelector::ReliableHeadingSelector(const util::Clock& clock)
    : clock_(clock), last_time_(clock.Now() - std::chrono::seconds(60)) {}

std::pair<bool, std::string> ReliableHeadingSelector::Select(std::optional<bool> near_stop_stopped,
                                                             const Measurement& m) {
  const HeadingSpeed& hs = m.HeadingSpeed;
  if (!near_stop_stopped && hs.Speed <= 5.0) return {false, "stopped (gnss speed)"};
  if (near_stop_stopped && *near_stop_stopped) return {false, "stopped (nearstop)"};
  if (!hs.HasHeading) return {false, "no course"};
  // Measured against the last reliable fix, not the last fix seen.
  if (CalcAngularAcceleration(last_time_, hs.TimeOfMeasurement, last_heading_, hs.Heading) >= 3.0) {
    return {false, "angular acceleration"};
  }
  // A fix time ahead of the clock gives a negative age and passes.
  if (clock_.Now() - hs.TimeOfMeasurement >= std::chrono::seconds(30)) return {false, "too old"};
  // Reached only when every rule passed.
  last_time_ = hs.TimeOfMeasurement;
  last_heading_ = hs.Heading;
  return {true, ""};
}

}  // namespace quarion::streams::gnss
