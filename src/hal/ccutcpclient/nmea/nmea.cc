#include "hal/ccutcpclient/nmea/nmea.h"

#include <chrono>
#include <cmath>

#include "util/format.h"

namespace quarion::hal::ccutcpclient::nmea {
namespace {

// Names the decoded kind for error texts; any alternative that is neither GGA nor GSA is called
// "RMC".
std::string TypeOf(const Decoded& d) {
  if (std::holds_alternative<GGA>(d)) return "GGA";
  return std::holds_alternative<GSA>(d) ? "GSA" : "RMC";
}

// The format takes two %s: first the decoded kind, then the sentence.
util::Error WrongType(const char* fmt, const Decoded& d, std::string_view sentence) {
  return util::Error::New(util::Sprintf(fmt, TypeOf(d).c_str(), std::string(sentence).c_str()));
}

// UTC as yyyy-mm-ddThh:mm:ss.fffZ; the milliseconds are truncated, not rounded, because the
// remainder after flooring to seconds is cut.
std::string TimeText(util::TimePoint t) {
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t - secs).count();
  auto day = std::chrono::floor<std::chrono::days>(secs);
  std::chrono::year_month_day ymd{day};
  std::chrono::hh_mm_ss hms{secs - day};
  return util::Sprintf("%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(ymd.year()),
                       static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                       static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                       static_cast<int>(hms.seconds().count()), static_cast<int>(ms));
}

}  // namespace

std::string NMEAHeadingSpeed::String() const {
  return "{DateTime:" + TimeText(DateTime) + " Heading:" + streams::gnss::FormatFloat(Heading) +
         " Speed:" + streams::gnss::FormatFloat(Speed) + "}";
}

// The whole sentence is decoded only to name its kind; a sentence that does not decode gives
// Parse's error.
util::Result<std::string> GetType(std::string_view sentence) {
  auto d = Parse(sentence);
  if (!d.ok()) return d.error();
  return TypeOf(*d);
}

util::Result<Position> ParseGGA(std::string_view sentence) {
  auto d = Parse(sentence);
  if (!d.ok()) return d.error();
  const GGA* gga = std::get_if<GGA>(&*d);
  if (gga == nullptr) return WrongType("ParseGGA expected Type GGA, not [%s] for sentence [%s]", *d, sentence);
  return ToPosition(*gga);
}

util::Result<DOP> ParseGSA(std::string_view sentence) {
  auto d = Parse(sentence);
  if (!d.ok()) return d.error();
  const GSA* gsa = std::get_if<GSA>(&*d);
  if (gsa == nullptr) return WrongType("ParseGsa expected Type GSA, not [%s] for sentence [%s]", *d, sentence);
  return ToDOP(*gsa);
}

// A pair rather than a Result, so that the heading and speed come back even when the record is
// invalid or its date fails.
std::pair<NMEAHeadingSpeed, util::Error> ParseRMC(std::string_view sentence, const util::Clock& clock) {
  auto d = Parse(sentence);
  if (!d.ok()) return {{}, d.error()};
  const RMC* rmc = std::get_if<RMC>(&*d);
  if (rmc == nullptr) {
    return {{}, WrongType("ParseRmc expected Type RMC, not [%s] for sentence [%s]", *d, sentence)};
  }
  return ToHeadingSpeed(*rmc, clock);
}

// The time keeps only whole seconds: 123456.78 becomes "12:34:56Z".
Position ToPosition(const GGA& gga) {
  return Position{gga.Time.ToZuluTime(), gga.NumSatellites, gga.Latitude, gga.Longitude,
                  gga.Altitude,          gga.FixQuality,    gga.HDOP};
}

DOP ToDOP(const GSA& gsa) { return DOP{gsa.PDOP, gsa.HDOP, gsa.VDOP, ConvFixType(gsa.FixType)}; }

std::pair<NMEAHeadingSpeed, util::Error> ToHeadingSpeed(const RMC& rmc, const util::Clock& clock) {
  NMEAHeadingSpeed hs;
  hs.Heading = rmc.Course;
  hs.HasHeading = rmc.CourseValid;
  // 10 knots give 18.52 km/h.
  hs.Speed = KnotsToKmh(rmc.Speed);
  // A fraction that rounds up to a whole second (59.9996 s) carries into the next second.
  auto dt = DateTimeOf(rmc.Date, rmc.Time, clock);
  // DateTime keeps its default when the date and time do not form a point in time.
  if (dt.ok()) hs.DateTime = *dt;
  // A status other than "A" takes precedence over any date error.
  if (rmc.Validity != "A") return {hs, util::Error::New("no valid RMC record")};
  return {hs, dt.error()};
}

// Fix type "3" gives "3D"; any unlisted value, "1" included, gives "".
std::string ConvFixType(std::string_view fix_type) {
  if (fix_type == "0") return "NoFix";
  if (fix_type == "2") return "2D";
  if (fix_type == "3") return "3D";
  return "";
}

// Rounded to three decimals: 0.3 knots give 0.5556, stored as 0.556.
double KnotsToKmh(double knots) { return std::round(knots * 1.852 * 1000) / 1000; }

// A field-by-field copy; only FixQuality is converted, by the stream's parser.
streams::gnss::Position ToGNSSPosition(const Position& p) {
  streams::gnss::Position out;
  out.Time = p.Time;
  out.Satellites = p.Satellites;
  out.Latitude = p.Latitude;
  out.Longitude = p.Longitude;
  out.Elevation = p.Elevation;
  out.FixQuality = streams::gnss::ParseFixQuality(p.FixQuality);
  out.HDOP = p.HDOP;
  return out;
}

streams::gnss::HeadingSpeed ToGNSSHeadingSpeed(const NMEAHeadingSpeed& hs) {
  return streams::gnss::HeadingSpeed{hs.DateTime, hs.Heading, hs.Speed, hs.HasHeading};
}

}  // namespace quarion::hal::ccutcpclient::nmea
