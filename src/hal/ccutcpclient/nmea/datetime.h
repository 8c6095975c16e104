// The value readers of NMEA fields: times, dates, positions and numbers, and the joining of an RMC
// date and time into a point in time. Pure functions (only ParseDateTime reads a clock, for the
// century); safe from any thread. Every malformed input gives an error value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/clock.h"
#include "util/result.h"

namespace quarion::hal::ccutcpclient::nmea {

// A time of day as NMEA writes it (hhmmss.ss). The zero value with Valid false stands for an
// empty field.
struct Time {
  bool Valid = false;
  int Hour = 0;
  int Minute = 0;
  int Second = 0;
  int Millisecond = 0;

  // "%02d:%02d:%07.4f" of hour, minute and seconds with their fraction.
  std::string String() const;
  // "%02d:%02d:%02d" of hour, minute and second, followed by "Z".
  std::string ToZuluTime() const;
  bool operator==(const Time&) const = default;
};

// A date as NMEA writes it (ddmmyy, two-digit year). Valid false stands for an empty field.
struct Date {
  bool Valid = false;
  int DD = 0;
  int MM = 0;
  int YY = 0;

  // "%02d/%02d/%02d" of day, month, year.
  std::string String() const;
  bool operator==(const Date&) const = default;
};

// Empty gives an invalid zero Time. Otherwise the text must be six digits with an optional
// fraction ("parse time: expected hhmmss.ss format, got '<s>'"). The values are not range-checked.
util::Result<Time> ParseTime(std::string_view s);

// Empty gives an invalid zero Date; another length than 6 gives
// "parse date: exptected ddmmyy format, got '<s>'"; a pair that is no number gives the date text.
util::Result<Date> ParseDate(std::string_view ddmmyy);

// "<value> <direction>" in NMEA's degrees-and-minutes form to signed decimal degrees. Empty (after
// trimming) gives "cannot parse [<s>], no latitude or longitude"; any other failure
// "cannot parse [<s>], unknown format".
util::Result<double> ParseLatLong(std::string_view s);

// "<dddmm.mmmm> <N|S|E|W>" to signed decimal degrees. Errors: "invalid format: <s>",
// "parse error: <number parser's text>", "invalid direction [<d>]".
util::Result<double> ParseGPS(std::string_view s);

// The value and the direction of a position as the two fields of a sentence: the result of
// ParseLatLong of both joined by one blank, without joining them; nullopt where that fails.
std::optional<double> ParseGPSFields(std::string_view value, std::string_view direction);

// "yyyy-mm-dd" from ddmmyy, the century taken from the current year of the local clock. Errors:
// "cannot parse date string [<date>] because the length is not 6".
util::Result<std::string> ParseDateTime(std::string_view date, const util::Clock& clock = util::SystemClock());

// "hh:mm:ss.fff" from hhmmss or hhmmss.f... (the fraction padded or cut to three digits). Errors:
// "cannot parse time <t>", "cannot parse time [<t>]: length of first part must be 6 but is [<n>]".
util::Result<std::string> ParseTimeIso(std::string_view time_from_nmea);

// The UTC point in time of an NMEA date (ddmmyy) and time (hhmmss.fff). Out-of-range values
// (month 00, hour 25) fail, and so does a year that a TimePoint cannot hold ("year out of
// range"; the century comes from the clock).
util::Result<util::TimePoint> ParseDateTimeIso8601Zulu(std::string_view date, std::string_view time_from_nmea,
                                                       const util::Clock& clock = util::SystemClock());

// The UTC point in time of a decoded date and time: the result and the errors of
// ParseDateTimeIso8601Zulu of the date written ddmmyy and the time written hhmmss.fff, read without
// writing them out. Milliseconds that rounded up to 1000 carry into the next second.
util::Result<util::TimePoint> DateTimeOf(const Date& date, const Time& time,
                                         const util::Clock& clock = util::SystemClock());

// Decimal numbers as the sentences carry them. A number that does not parse gives
// `strconv.ParseFloat: parsing "<s>": invalid syntax` (or "value out of range"); "inf", "nan" and
// hexadecimal forms are not numbers here.
util::Result<double> ParseFloat64(std::string_view s);
// `strconv.ParseInt: parsing "<s>": invalid syntax` (or "value out of range").
util::Result<int64_t> ParseInt64(std::string_view s);

}  // namespace quarion::hal::ccutcpclient::nmea
