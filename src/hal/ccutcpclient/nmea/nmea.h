// The entry points of the NMEA 0183 decoder that the CCU client calls with the framed text of one
// sentence, and the conversions of their results into the GNSS measurement's parts. Each entry
// point first splits, checks and decodes the whole sentence; any failure is returned as an error
// value (never thrown, never a crash). Stateless; safe from any number of threads.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "hal/ccutcpclient/nmea/parser.h"
#include "streams/gnss/measurement.h"
#include "util/clock.h"
#include "util/result.h"

namespace quarion::hal::ccutcpclient::nmea {

// From a GGA. Time is "hh:mm:ssZ" (the fraction dropped); Elevation is the GGA altitude.
struct Position {
  std::string Time;
  int64_t Satellites = 0;
  double Latitude = 0;
  double Longitude = 0;
  double Elevation = 0;
  std::string FixQuality;
  double HDOP = 0;
};

// From an RMC: the UTC date and time, the course in degrees and the speed in km/h (three decimals).
// HasHeading is false when the course field was empty (Heading is then 0).
struct NMEAHeadingSpeed {
  util::TimePoint DateTime{};
  double Heading = 0;
  double Speed = 0;
  bool HasHeading = false;

  // {DateTime:<RFC 3339> Heading:<n> Speed:<n>}
  std::string String() const;
};

// From a GSA. Mode: "NoFix", "2D", "3D" or empty, from the fix type.
struct DOP {
  double PDOP = 0;
  double HDOP = 0;
  double VDOP = 0;
  std::string Mode;
};

// "GGA", "GSA" or "RMC"; the error of the sentence otherwise (NotSupportedError for other types).
util::Result<std::string> GetType(std::string_view sentence);

// Fails for another type: "ParseGGA expected Type GGA, not [<type>] for sentence [<sentence>]".
util::Result<Position> ParseGGA(std::string_view sentence);

// Fails for another type: "ParseGsa expected Type GSA, not [<type>] for sentence [<sentence>]".
util::Result<DOP> ParseGSA(std::string_view sentence);

// Fails for another type ("ParseRmc expected Type RMC, not [<type>] for sentence [<sentence>]").
// A decoded RMC returns its values together with an error: "no valid RMC record" when its
// validity is not "A", else the error of reading its date and time (none on success).
std::pair<NMEAHeadingSpeed, util::Error> ParseRMC(std::string_view sentence,
                                                  const util::Clock& clock = util::SystemClock());

// The results of the entry points from a sentence that Parse decoded, so that a caller that
// needs the type first decodes each sentence once.
Position ToPosition(const GGA& gga);
DOP ToDOP(const GSA& gsa);
// As ParseRMC: the values together with "no valid RMC record" or the date-time error.
std::pair<NMEAHeadingSpeed, util::Error> ToHeadingSpeed(const RMC& rmc,
                                                        const util::Clock& clock = util::SystemClock());

// "0" -> "NoFix", "2" -> "2D", "3" -> "3D", anything else -> "".
std::string ConvFixType(std::string_view fix_type);

// Knots times 1.852, rounded to three decimals with halves away from zero.
double KnotsToKmh(double knots);

streams::gnss::Position ToGNSSPosition(const Position& p);
streams::gnss::HeadingSpeed ToGNSSHeadingSpeed(const NMEAHeadingSpeed& hs);

}  // namespace quarion::hal::ccutcpclient::nmea
