/*
 * Parses fix qualities and renders GNSS fixes as text and JSON. ParseFixQuality maps text to 0
 * through 6, with 0 for anything else. FormatFloat writes a double in shortest round-trip digits
 * and picks fixed or exponent form from its decimal exponent. The ToString overloads nest it field
 * by field for logs. The to_json overloads write times as RFC 3339 text; HasHeading appears in
 * neither form.
 */
#include "streams/gnss/measurement.h"

#include <charconv>
#include <string_view>
#include <cstdio>
#include <cmath>
#include <cstdlib>
#include <ostream>

#include "datetimeutil/rfc3339.h"

namespace quarion::streams::gnss {

const std::array<std::string, 7>& FixQualityStrings() {
  // Built once on first call; index i holds the text of value i.
  static const std::array<std::string, 7> kTexts = {"0", "1", "2", "3", "4", "5", "6"};
  return kTexts;
}

FixQuality ParseFixQuality(std::string_view text) {
  // Optional sign and digits, nothing else; only 0 to 6 are fix qualities.
  std::string_view digits = text;
  // from_chars rejects a leading '+', so any sign is removed here and a '-' is applied after
  // parsing.
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty()) return {};
  for (char c : digits) {
    // Any non-digit rejects the text, so " 3" or "3a" gives quality 0.
    if (c < '0' || c > '9') return {};
  }
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // A digit string too long for int64 fails here and gives 0.
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return {};
  // "-0" stays 0; "-3" becomes -3 and is rejected below.
  if (text.front() == '-') v = -v;
  // "7" gives 0 and "+6" gives 6.
  if (v < 0 || v > 6) return {};
  return FixQuality{static_cast<int>(v)};
}

std::string FormatFloat(double v) {
  // Shortest digits that read back as the same value; plain decimal form unless the exponent is
  // below -4 or 21 and above, as the default print form of a float does.
  if (!std::isfinite(v)) return std::isnan(v) ? "NaN" : (v > 0 ? "+Inf" : "-Inf");
  char buf[64];
  // The scientific form serves only to read the decimal exponent: 54.7 gives "5.47e+01", exponent
  // 1.
  auto sci = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, sci.ptr - buf);
  int exp = 0;
  std::string_view exp_text = s.substr(s.find('e') + 1);
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  // The '+' was dropped above because from_chars rejects it; a '-' parses as part of the exponent.
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp);
  // 1e21 has exponent 21 and gives "1e+21"; 1.5e-7 gives "1.5e-07"; 100000 has exponent 5 and
  // stays fixed.
  if (exp < -4 || exp >= 21) {
    // "1e+21", "1.5e-07": at least two exponent digits.
    std::string mant(s.substr(0, s.find('e')));
    char e[16];
    // %02d pads to two digits only, so e+308 keeps all three.
    std::snprintf(e, sizeof e, "e%c%02d", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
    return mant + e;
  }
  // Fixed form without a precision also gives the shortest round-trip digits, so 0.0001 stays
  // "0.0001".
  auto fixed = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, fixed.ptr - buf);
}

namespace {

std::string TimeText(util::TimePoint t) { return datetimeutil::RFC3339Time{t, 0}.RFC3339String(); }

}  // namespace

std::string ToString(const HeadingSpeed& v) {
  return "{TimeOfMeasurement:" + TimeText(v.TimeOfMeasurement) + " Heading:" + FormatFloat(v.Heading) +
         " Speed:" + FormatFloat(v.Speed) + "}";
}

std::string ToString(const Position& v) {
  // Time is inserted as the raw text; the other numbers go through FormatFloat or to_string.
  return "{Time:" + v.Time + " Satellites:" + std::to_string(v.Satellites) +
         " Latitude:" + FormatFloat(v.Latitude) + " Longitude:" + FormatFloat(v.Longitude) +
         " Elevation:" + FormatFloat(v.Elevation) + " FixQuality:" + v.FixQuality.String() +
         " HDOP:" + FormatFloat(v.HDOP) + "}";
}

std::string ToString(const DOP& v) {
  return "{HDOP:" + FormatFloat(v.HDOP) + " PDOP:" + FormatFloat(v.PDOP) + " VDOP:" + FormatFloat(v.VDOP) +
         "}";
}

std::string ToString(const Measurement& v) {
  return "{HeadingSpeed:" + ToString(v.HeadingSpeed) + " Position:" + ToString(v.Position) +
         " DOP:" + ToString(v.DOP) + " Antenna:" + v.Antenna + " RSU:" + v.RSU + " GpsMode:" + v.GpsMode +
         "}";
}

std::ostream& operator<<(std::ostream& os, const Measurement& v) { return os << ToString(v); }

void to_json(nlohmann::json& j, const FixQuality& v) { j = v.String(); }

void from_json(const nlohmann::json& j, FixQuality& v) {
  // A string outside 0 to 6 becomes quality 0, not an error.
  v = ParseFixQuality(j.get<std::string>());
}

void to_json(nlohmann::json& j, const HeadingSpeed& v) {
  j = nlohmann::json{{"timeOfMeasurement", TimeText(v.TimeOfMeasurement)},
                     {"heading", v.Heading},
                     {"speed", v.Speed}};
}

void to_json(nlohmann::json& j, const Position& v) {
  j = nlohmann::json{{"time", v.Time},           {"satellites", v.Satellites},
                     {"latitude", v.Latitude},   {"longitude", v.Longitude},
                     {"elevation", v.Elevation}, {"fixQuality", v.FixQuality},
                     {"hdop", v.HDOP}};
}

void to_json(nlohmann::json& j, const DOP& v) {
  j = nlohmann::json{{"hdop", v.HDOP}, {"pdop", v.PDOP}, {"vdop", v.VDOP}};
}

void to_json(nlohmann::json& j, const Measurement& v) {
  // The nested structs are written by their own to_json overloads.
  j = nlohmann::json{{"headingSpeed", v.HeadingSpeed}, {"position", v.Position}, {"dop", v.DOP},
                     {"antenna", v.Antenna},           {"rsu", v.RSU},           {"gpsMode", v.GpsMode}};
}

}  // namespace quarion::streams::gnss
