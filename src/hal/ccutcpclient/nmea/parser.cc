/*
 * Parses the three decoded sentence types from a split sentence. `Parser` reads fields by position
 * and keeps only the first failure as "nmea: <prefix> invalid <context>: <value>", so each decoder
 * (NewGGA, NewGSA, NewRMC) reads every field and then returns that single error. `Parse` splits
 * the raw text with SplitSentence, chooses a decoder by type for "$" sentences and wraps the
 * record in the `Decoded` variant. Any other well-formed sentence becomes a NotSupportedError,
 * whose prefix `NotSupportedPrefix` can later read back from the error text.
 */
#include "hal/ccutcpclient/nmea/parser.h"

#include <algorithm>

namespace quarion::hal::ccutcpclient::nmea {
namespace {

constexpr std::string_view kNotSupportedHead = "nmea: sentence prefix '";
constexpr std::string_view kNotSupportedTail = "' not supported";

}  // namespace

// Sentinel that every NotSupportedError wraps, so `util::Is` matches it whatever prefix the text
// names.
const util::Error kErrNotSupported = util::Error::New("nmea: sentence not supported");

util::Error NotSupportedError(const std::string& prefix) {
  return util::WrapText(kErrNotSupported,
                        std::string(kNotSupportedHead) + prefix + std::string(kNotSupportedTail));
}

// Both conditions are needed: the error must wrap the sentinel and its text must have the exact
// head and tail. Anything else gives nullopt. For example, "nmea: sentence prefix 'GPVTG' not
// supported" gives "GPVTG".
std::optional<std::string> NotSupportedPrefix(const util::Error& err) {
  if (!err || !util::Is(err, kErrNotSupported)) return std::nullopt;
  std::string_view text = err.Text();
  if (!text.starts_with(kNotSupportedHead) || !text.ends_with(kNotSupportedTail)) return std::nullopt;
  text.remove_prefix(kNotSupportedHead.size());
  text.remove_suffix(kNotSupportedTail.size());
  return std::string(text);
}

void Parser::SetErr(const char* context, std::string_view value) {
  // The first error wins, so the reported field is the earliest bad one in read order.
  if (err_) return;
  err_ = util::Error::New("nmea: " + s_.Prefix() + " invalid " + context + ": " + std::string(value));
}

void Parser::AssertType(std::string_view type) {
  if (err_) return;
  // On a mismatch the value is the actual type, e.g. "nmea: GPRMC invalid type: RMC" when
  // asserting "GGA".
  if (s_.Type != type) SetErr("type", s_.Type);
}

std::string_view Parser::String(size_t i, const char* context) {
  if (err_) return {};
  // The view keeps the first kMaxFields fields; the decoders read no further.
  if (i >= s_.FieldCount || i >= SentenceView::kMaxFields) {
    SetErr(context, "index out of range");
    return {};
  }
  return s_.Field(i);
}

std::string_view Parser::EnumString(size_t i, const char* context, std::initializer_list<std::string_view> options) {
  std::string_view v = String(i, context);
  // An empty field is optional and yields empty without error; only a non-empty value outside
  // `options` is an error.
  if (err_ || v.empty()) return {};
  if (std::find(options.begin(), options.end(), v) == options.end()) {
    SetErr(context, v);
    return {};
  }
  return v;
}

Int64 Parser::NullInt64(size_t i, const char* context) {
  std::string_view v = String(i, context);
  // An empty field yields {0, false} with no error, so callers that keep only `.Value` cannot tell
  // an empty field from 0.
  if (err_ || v.empty()) return {};
  auto n = ParseInt64(v);
  if (!n.ok()) {
    SetErr(context, v);
    return {};
  }
  return Int64{*n, true};
}

Float64 Parser::NullFloat64(size_t i, const char* context) {
  std::string_view v = String(i, context);
  if (err_ || v.empty()) return {};
  auto n = ParseFloat64(v);
  if (!n.ok()) {
    SetErr(context, v);
    return {};
  }
  // Float64 declares Valid before Value, the reverse of Int64, so its aggregate order differs.
  return Float64{true, *n};
}

nmea::Time Parser::Time(size_t i, const char* context) {
  std::string_view v = String(i, context);
  // Unlike the numeric readers, an empty field is still passed to ParseTime, so whether empty is
  // accepted depends on that function.
  if (err_) return {};
  auto t = ParseTime(v);
  if (!t.ok()) {
    SetErr(context, v);
    return {};
  }
  return *t;
}

nmea::Date Parser::Date(size_t i, const char* context) {
  std::string_view v = String(i, context);
  if (err_) return {};
  auto d = ParseDate(v);
  if (!d.ok()) {
    SetErr(context, v);
    return {};
  }
  return *d;
}

double Parser::LatLong(size_t i, size_t j, const char* context) {
  // Both fields are read before the error check, so a missing direction field also records "index
  // out of range".
  std::string_view value = String(i, context);
  std::string_view direction = String(j, context);
  if (err_) return 0;
  std::optional<double> v = ParseGPSFields(value, direction);
  // ParseGPSFields is tried first. If it fails, the joined text goes to ParseLatLong: success
  // there supplies the value, and failure supplies the recorded error text.
  if (!v) {
    // The two fields joined by one blank, as the position reader takes them, for its error text.
    auto joined = ParseLatLong(std::string(value) + " " + std::string(direction));
    if (!joined.ok()) {
      SetErr(context, joined.error().Text());
      return 0;
    }
    v = *joined;
  }
  // Only a one-character N, S, E or W direction enables a range check. For example, 95 with "N"
  // fails, but 95 with an empty direction passes unchecked.
  const char d = direction.size() == 1 ? direction[0] : '\0';
  if ((d == 'N' || d == 'S') && (*v < -90 || *v > 90)) {
    SetErr(context, "latitude is not in range (-90, 90)");
    return 0;
  }
  if ((d == 'W' || d == 'E') && (*v < -180 || *v > 180)) {
    SetErr(context, "longitude is not in range (-180, 180)");
    return 0;
  }
  return *v;
}

// Fields 9 and 11 are never read, so their contents are not checked.
util::Error NewGGA(const SentenceView& s, GGA* out) {
  Parser p(s);
  GGA& m = *out;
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
  return p.Err();
}

util::Error NewGSA(const SentenceView& s, GSA* out) {
  Parser p(s);
  GSA& m = *out;
  m.Mode = p.EnumString(0, "selection mode", {"A", "M"});
  m.FixType = p.EnumString(1, "fix type", {"0", "2", "3"});
  m.PDOP = p.NullFloat64(14, "pdop").Value;
  m.HDOP = p.NullFloat64(15, "hdop").Value;
  m.VDOP = p.NullFloat64(16, "vdop").Value;
  // System ID is read only when the sentence has an 18th field, so a 17-field GSA still decodes,
  // with SystemID 0.
  m.SystemID = s.FieldCount > 17 ? p.NullInt64(17, "system ID").Value : 0;
  return p.Err();
}

util::Error NewRMC(const SentenceView& s, RMC* out) {
  Parser p(s);
  RMC& m = *out;
  m.Time = p.Time(0, "time");
  m.Validity = p.EnumString(1, "validity", {"A", "V"});
  m.Latitude = p.LatLong(2, 3, "latitude");
  m.Longitude = p.LatLong(4, 5, "longitude");
  m.Speed = p.NullFloat64(6, "speed").Value;
  // Course is read once so that both its value and whether the field was empty reach the record.
  const Float64 course = p.NullFloat64(7, "course");
  m.Course = course.Value;
  m.CourseValid = course.Valid;
  m.Date = p.Date(8, "date");
  m.Variation = p.NullFloat64(9, "variation").Value;
  // "W" negates the variation, "E" or empty keeps it, and any other letter records an error.
  if (p.EnumString(10, "direction", {"W", "E"}) == "W") m.Variation = -m.Variation;
  // Both trailing fields are optional: absent fields give empty strings with no error.
  m.FFAMode = s.FieldCount > 11 ? p.String(11, "FAA mode") : std::string_view();
  m.NavStatus = s.FieldCount > 12 ? p.EnumString(12, "navigational status", {"A", "D", "E", "M", "S", "N", "V"})
                                  : std::string_view();
  return p.Err();
}

namespace {

// On failure the partly filled record is dropped and only the decoder's error is returned.
template <class T>
util::Result<Decoded> Decode(const SentenceView& s, util::Error (*decode)(const SentenceView&, T*)) {
  T m;
  if (util::Error err = decode(s, &m)) return err;
  return Decoded(std::move(m));
}

}  // namespace

util::Result<Decoded> Parse(std::string_view raw) {
  SentenceView s;
  if (util::Error err = SplitSentence(raw, &s)) return err;
  // "!" sentences pass the split but never decode; like unknown types, they fall through to
  // NotSupportedError.
  if (s.Raw.starts_with("$")) {
    if (s.Type == "GGA") return Decode<GGA>(s, NewGGA);
    if (s.Type == "GSA") return Decode<GSA>(s, NewGSA);
    if (s.Type == "RMC") return Decode<RMC>(s, NewRMC);
  }
  return NotSupportedError(s.Prefix());
}

}  // namespace quarion::hal::ccutcpclient::nmea
