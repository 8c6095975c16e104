#include "hal/ccutcpclient/nmea/parser.h"

#include <algorithm>

#include "util/format.h"

namespace quarion::hal::ccutcpclient::nmea {
namespace {

constexpr std::string_view kNotSupportedHead = "nmea: sentence prefix '";
constexpr std::string_view kNotSupportedTail = "' not supported";

}  // namespace

const util::Error kErrNotSupported = util::Error::New("nmea: sentence not supported");

util::Error NotSupportedError(const std::string& prefix) {
  return util::WrapText(kErrNotSupported,
                        std::string(kNotSupportedHead) + prefix + std::string(kNotSupportedTail));
}

std::optional<std::string> NotSupportedPrefix(const util::Error& err) {
  if (!err || !util::Is(err, kErrNotSupported)) return std::nullopt;
  std::string_view text = err.Text();
  if (!text.starts_with(kNotSupportedHead) || !text.ends_with(kNotSupportedTail)) return std::nullopt;
  text.remove_prefix(kNotSupportedHead.size());
  text.remove_suffix(kNotSupportedTail.size());
  return std::string(text);
}

void Parser::SetErr(const std::string& context, const std::string& value) {
  if (err_) return;
  err_ = util::Error::New("nmea: " + s_.Prefix() + " invalid " + context + ": " + value);
}

void Parser::AssertType(std::string_view type) {
  if (err_) return;
  if (s_.Type != type) SetErr("type", s_.Type);
}

std::string Parser::String(size_t i, const std::string& context) {
  if (err_) return "";
  if (i >= s_.Fields.size()) {
    SetErr(context, "index out of range");
    return "";
  }
  return s_.Fields[i];
}

std::string Parser::EnumString(size_t i, const std::string& context,
                               std::initializer_list<std::string_view> options) {
  std::string v = String(i, context);
  if (err_ || v.empty()) return "";
  if (std::find(options.begin(), options.end(), v) == options.end()) {
    SetErr(context, v);
    return "";
  }
  return v;
}

Int64 Parser::NullInt64(size_t i, const std::string& context) {
  std::string v = String(i, context);
  if (err_ || v.empty()) return {};
  auto n = ParseInt64(v);
  if (!n.ok()) {
    SetErr(context, v);
    return {};
  }
  return Int64{*n, true};
}

Float64 Parser::NullFloat64(size_t i, const std::string& context) {
  std::string v = String(i, context);
  if (err_ || v.empty()) return {};
  auto n = ParseFloat64(v);
  if (!n.ok()) {
    SetErr(context, v);
    return {};
  }
  return Float64{true, *n};
}

nmea::Time Parser::Time(size_t i, const std::string& context) {
  std::string v = String(i, context);
  if (err_) return {};
  auto t = ParseTime(v);
  if (!t.ok()) {
    SetErr(context, v);
    return {};
  }
  return *t;
}

nmea::Date Parser::Date(size_t i, const std::string& context) {
  std::string v = String(i, context);
  if (err_) return {};
  auto d = ParseDate(v);
  if (!d.ok()) {
    SetErr(context, v);
    return {};
  }
  return *d;
}

double Parser::LatLong(size_t i, size_t j, const std::string& context) {
  std::string value = String(i, context);
  std::string direction = String(j, context);
  if (err_) return 0;
  auto v = ParseLatLong(value + " " + direction);
  if (!v.ok()) {
    SetErr(context, v.error().Text());
    return 0;
  }
  if ((direction == "N" || direction == "S") && (*v < -90 || *v > 90)) {
    SetErr(context, "latitude is not in range (-90, 90)");
    return 0;
  }
  if ((direction == "W" || direction == "E") && (*v < -180 || *v > 180)) {
    SetErr(context, "longitude is not in range (-180, 180)");
    return 0;
  }
  return *v;
}

std::pair<GGA, util::Error> NewGGA(const BaseSentence& s) {
  Parser p(s);
  GGA m;
  static_cast<BaseSentence&>(m) = s;
  m.Time = p.Time(0, "time");
  m.Latitude = p.LatLong(1, 2, "latitude");
  m.Longitude = p.LatLong(3, 4, "longitude");
  m.FixQuality = p.EnumString(5, "fix quality", {"0", "1", "2", "3", "4", "5", "6"});
  m.NumSatellites = p.NullInt64(6, "number of satellites").Value;
  m.HDOP = p.NullFloat64(7, "hdop").Value;
  m.Altitude = p.NullFloat64(8, "altitude").Value;
  m.Separation = p.NullFloat64(10, "separation").Value;
  m.DGPSAge = p.String(12, "dgps age");
  m.DGPSId = p.String(13, "dgps id");
  return {std::move(m), p.Err()};
}

std::pair<GSA, util::Error> NewGSA(const BaseSentence& s) {
  Parser p(s);
  GSA m;
  static_cast<BaseSentence&>(m) = s;
  m.Mode = p.EnumString(0, "selection mode", {"A", "M"});
  m.FixType = p.EnumString(1, "fix type", {"0", "2", "3"});
  m.PDOP = p.NullFloat64(14, "pdop").Value;
  m.HDOP = p.NullFloat64(15, "hdop").Value;
  m.VDOP = p.NullFloat64(16, "vdop").Value;
  if (s.Fields.size() > 17) m.SystemID = p.NullInt64(17, "system ID").Value;
  return {std::move(m), p.Err()};
}

std::pair<RMC, util::Error> NewRMC(const BaseSentence& s) {
  Parser p(s);
  RMC m;
  static_cast<BaseSentence&>(m) = s;
  m.Time = p.Time(0, "time");
  m.Validity = p.EnumString(1, "validity", {"A", "V"});
  m.Latitude = p.LatLong(2, 3, "latitude");
  m.Longitude = p.LatLong(4, 5, "longitude");
  m.Speed = p.NullFloat64(6, "speed").Value;
  const Float64 course = p.NullFloat64(7, "course");
  m.Course = course.Value;
  m.CourseValid = course.Valid;
  m.Date = p.Date(8, "date");
  m.Variation = p.NullFloat64(9, "variation").Value;
  if (p.EnumString(10, "direction", {"W", "E"}) == "W") m.Variation = -m.Variation;
  if (s.Fields.size() > 11) m.FFAMode = p.String(11, "FAA mode");
  if (s.Fields.size() > 12) {
    m.NavStatus = p.EnumString(12, "navigational status", {"A", "D", "E", "M", "S", "N", "V"});
  }
  return {std::move(m), p.Err()};
}

util::Result<Decoded> Parse(std::string_view raw) {
  auto split = ParseSentence(raw);
  if (!split.ok()) return split.error();
  const BaseSentence& s = *split;
  if (s.Raw.starts_with("$")) {
    if (s.Type == "GGA") {
      auto [m, err] = NewGGA(s);
      if (err) return err;
      return Decoded{std::move(m)};
    }
    if (s.Type == "GSA") {
      auto [m, err] = NewGSA(s);
      if (err) return err;
      return Decoded{std::move(m)};
    }
    if (s.Type == "RMC") {
      auto [m, err] = NewRMC(s);
      if (err) return err;
      return Decoded{std::move(m)};
    }
  }
  return NotSupportedError(s.Prefix());
}

}  // namespace quarion::hal::ccutcpclient::nmea
