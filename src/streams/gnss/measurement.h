// The GNSS fix as it travels from a CCU client to the GNSS stream: the GGA and the RMC sentence of
// one second of the same antenna, with the GSA sentence of that cycle. Plain values, copied
// onto the GNSS queue; no sharing, so no locking. The JSON keys are those of the service's GNSS
// records; the text form (`ToString`) writes every field with its name, for trace logs.
#pragma once

#include <array>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/clock.h"

namespace quarion::streams::gnss {

// The GGA fix quality, 0 (no fix) to 6. Text and JSON form: the decimal number as a text.
struct FixQuality {
  int value = 0;

  std::string String() const { return std::to_string(value); }
  bool operator==(const FixQuality&) const = default;
};

// The seven texts "0" to "6", in order.
const std::array<std::string, 7>& FixQualityStrings();

// A decimal integer from 0 to 6 gives that value; anything else gives 0.
FixQuality ParseFixQuality(std::string_view text);

// Time of measurement (UTC), heading in degrees, speed over ground in km/h. HasHeading is false
// when the receiver sent no course: Heading then reads 0, which is no direction of travel, so such
// a heading is never taken as reliable. It travels with the fix only; the JSON and text forms do
// not carry it.
struct HeadingSpeed {
  util::TimePoint TimeOfMeasurement{};
  double Heading = 0;
  double Speed = 0;
  bool HasHeading = true;
  bool operator==(const HeadingSpeed&) const = default;
};

// Time is the fix's time of day as text ("10:50:30Z"); latitude and longitude in decimal degrees,
// elevation in metres.
struct Position {
  std::string Time;
  int64_t Satellites = 0;
  double Latitude = 0;
  double Longitude = 0;
  double Elevation = 0;
  gnss::FixQuality FixQuality;
  double HDOP = 0;
  bool operator==(const Position&) const = default;
};

struct DOP {
  double HDOP = 0;
  double PDOP = 0;
  double VDOP = 0;
  bool operator==(const DOP&) const = default;
};

struct Measurement {
  gnss::HeadingSpeed HeadingSpeed;
  gnss::Position Position;
  gnss::DOP DOP;
  std::string Antenna;  // "GNSS1" or "GNSS2"
  std::string RSU;      // the rolling-stock number
  std::string GpsMode;  // "NoFix", "2D", "3D" or empty (no GSA in the bundle)
  bool operator==(const Measurement&) const = default;
};

// Field-by-field text, each field with its name: {HeadingSpeed:{TimeOfMeasurement:... } ...}.
std::string ToString(const HeadingSpeed& v);
std::string ToString(const Position& v);
std::string ToString(const DOP& v);
std::string ToString(const Measurement& v);
std::ostream& operator<<(std::ostream& os, const Measurement& v);

// A number in its shortest text that reads back as the same value ("54.7", "100000", "1e+21").
std::string FormatFloat(double v);

// JSON. The time of measurement is RFC 3339 text in UTC with milliseconds.
void to_json(nlohmann::json& j, const FixQuality& v);
// A JSON string read through ParseFixQuality; another JSON type throws nlohmann's type error,
// which the caller of the decoder turns into an error value.
void from_json(const nlohmann::json& j, FixQuality& v);
void to_json(nlohmann::json& j, const HeadingSpeed& v);
void to_json(nlohmann::json& j, const Position& v);
void to_json(nlohmann::json& j, const DOP& v);
void to_json(nlohmann::json& j, const Measurement& v);

}  // namespace quarion::streams::gnss
