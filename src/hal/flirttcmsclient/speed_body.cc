/*
 * Builds the JSON body that carries one TCMS speed to the IT platform, and reads the TCMS's speed
 * text as a number. The two functions share no state; ParseSpeed handles the sign itself and
 * leaves the digits to std::from_chars.
 */
#include "hal/flirttcmsclient/speed_body.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "datetimeutil/rfc3339.h"
#include "itclient/records.h"

namespace quarion::hal::flirttcmsclient {

nlohmann::ordered_json BuildSpeedOverGroundForIT(const std::string& rolling_stock_number, double speed,
                                                 const util::Clock& clock) {
  char text[64];
  // The speed is rounded to one decimal and sent as text, not as a JSON number: 12.36 becomes
  // "12.4".
  std::snprintf(text, sizeof(text), "%.1f", speed);
  nlohmann::ordered_json body;
  body["QVD-Header"] = itclient::QVDHeader{rolling_stock_number, datetimeutil::ToCurrentTimeRFC339(clock)};
  nlohmann::ordered_json values;
  values["rollingStockSpeedOverGround"] = text;
  values["MeasurementMetaData"] = itclient::MeasurementMetaData{"TCMS", datetimeutil::ToCurrentTimeRFC339(clock)};
  body["SpeedOverGroundValues"] = std::move(values);
  return body;
}

std::optional<double> ParseSpeed(const std::string& text) {
  std::string_view s = text;
  bool negative = false;
  // std::from_chars rejects a leading '+', so either sign is taken off here and put back at the
  // end.
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // A second sign is refused; without this check "+-5" would reach from_chars as "-5" and read as
  // -5.
  if (s.empty() || s.front() == '+' || s.front() == '-') return std::nullopt;
  float v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  // "nan" and "inf" read as numbers but are no speed: they would reach the IT body and the gauge.
  if (!std::isfinite(v)) return std::nullopt;
  // "-0" gives a negative zero.
  return static_cast<double>(negative ? -v : v);
}

}  // namespace quarion::hal::flirttcmsclient
