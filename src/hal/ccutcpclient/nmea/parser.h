// Decoding of the three sentence types the service uses (GGA, GSA, RMC) from their split form.
// `Parser` reads the fields of one sentence and keeps the first error met: after an error every
// read yields a zero value, so a decoder reads all its fields and reports one error at the end.
// A sentence is split and decoded once, reading its fields where they stand; only an error, or a
// text field too long to be kept inline, allocates.
// Values; safe from any thread. No input makes a read go out of bounds: a missing field is the
// error "index out of range".
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "hal/ccutcpclient/nmea/datetime.h"
#include "hal/ccutcpclient/nmea/sentence.h"
#include "util/error.h"
#include "util/result.h"

namespace quarion::hal::ccutcpclient::nmea {

// Set when the sentence is well formed but of a type the service does not decode. The error text
// is "nmea: sentence prefix '<talker+type>' not supported"; `util::Is(err, kErrNotSupported)`
// recognises it and `NotSupportedPrefix` gives the prefix back.
extern const util::Error kErrNotSupported;
util::Error NotSupportedError(const std::string& prefix);
// The prefix of a NotSupportedError; nullopt for any other error.
std::optional<std::string> NotSupportedPrefix(const util::Error& err);

struct Int64 {
  int64_t Value = 0;
  bool Valid = false;
};

struct Float64 {
  bool Valid = false;
  double Value = 0;
};

// Reads the fields of one split sentence, which must outlive it. Every failure is recorded as
// "nmea: <talker+type> invalid <context>: <value>"; only the first counts.
class Parser {
 public:
  explicit Parser(const SentenceView& s) : s_(s) {}

  // Records the error unless one is already recorded.
  void SetErr(const char* context, std::string_view value);
  util::Error Err() const { return err_; }

  void AssertType(std::string_view type);
  // Field i as it stands; a missing field records "index out of range".
  std::string_view String(size_t i, const char* context);
  // Empty yields empty; anything else must be one of `options`.
  std::string_view EnumString(size_t i, const char* context, std::initializer_list<std::string_view> options);
  // Empty yields 0 and not valid, without error.
  Int64 NullInt64(size_t i, const char* context);
  Float64 NullFloat64(size_t i, const char* context);
  nmea::Time Time(size_t i, const char* context);
  nmea::Date Date(size_t i, const char* context);
  // Fields i (value) and j (direction) read as one position, range-checked by the direction.
  double LatLong(size_t i, size_t j, const char* context);

 private:
  const SentenceView& s_;
  util::Error err_;
};

// The decoded sentences hold their values only; the talker and the raw text stay with the split
// form (ParseSentence), and the type is the record's own.

// GGA: time, position and fix data.
struct GGA {
  nmea::Time Time;
  double Latitude = 0;
  double Longitude = 0;
  std::string FixQuality;
  int64_t NumSatellites = 0;
  double HDOP = 0;
  double Altitude = 0;
  double Separation = 0;
  std::string DGPSAge;
  std::string DGPSId;
};

// GSA: selection mode, fix type and dilution of precision.
struct GSA {
  std::string Mode;
  std::string FixType;
  double PDOP = 0;
  double HDOP = 0;
  double VDOP = 0;
  int64_t SystemID = 0;
};

// RMC: recommended minimum data. Speed in knots, course in degrees, variation signed (west < 0).
struct RMC {
  nmea::Time Time;
  std::string Validity;
  double Latitude = 0;
  double Longitude = 0;
  double Speed = 0;
  double Course = 0;
  bool CourseValid = false;  // false when the course field was empty
  nmea::Date Date;
  double Variation = 0;
  std::string FFAMode;
  std::string NavStatus;
};

// The decoders: fill the decoded sentence and return the first field error (no error when every
// field read).
util::Error NewGGA(const SentenceView& s, GGA* out);
util::Error NewGSA(const SentenceView& s, GSA* out);
util::Error NewRMC(const SentenceView& s, RMC* out);

using Decoded = std::variant<GGA, GSA, RMC>;

// Splits `raw` and decodes it when it is a "$" sentence of type GGA, GSA or RMC. Any other
// well-formed sentence gives NotSupportedError; a split or field error is returned as it is.
util::Result<Decoded> Parse(std::string_view raw);

}  // namespace quarion::hal::ccutcpclient::nmea
