#include "hal/ccutcpclient/nmea/datetime.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "util/format.h"

namespace quarion::hal::ccutcpclient::nmea {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool AllDigits(std::string_view s) {
  for (char c : s) {
    if (!IsDigit(c)) return false;
  }
  return true;
}

// The text quoted for an error message; bytes that are not printable are escaped.
std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      out += util::Sprintf("\\x%02x", c);
    }
  }
  return out + "\"";
}

util::Error FloatError(std::string_view s, const char* why) {
  return util::Error::New("strconv.ParseFloat: parsing " + Quote(s) + ": " + why);
}

util::Error IntError(std::string_view s, const char* why) {
  return util::Error::New("strconv.ParseInt: parsing " + Quote(s) + ": " + why);
}

// Two decimal digits (both checked) as a number.
int Pair(std::string_view s) { return (s[0] - '0') * 10 + (s[1] - '0'); }

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

constexpr double kPowersOfTen[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                   1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// digits / 10^fraction, exactly as the full reader reads the decimal: both are exact doubles (the
// digits at most 2^53, the power at most 10^22), and one division rounds their quotient
// correctly. nullopt when they are not.
std::optional<double> ExactDecimal(uint64_t digits, size_t fraction) {
  if (digits > (uint64_t{1} << 53) || fraction >= std::size(kPowersOfTen)) return std::nullopt;
  return static_cast<double>(digits) / kPowersOfTen[fraction];
}

// The common short forms ([sign] digits [. digits], no exponent) read in one pass, with the value
// the full reader gives. nullopt: not such a form.
std::optional<double> ShortDecimal(std::string_view s) {
  const char* p = s.data();
  const char* const end = p + s.size();
  bool negative = false;
  if (p != end && (*p == '+' || *p == '-')) negative = *p++ == '-';
  // More than 19 digits may overflow (unsigned, so harmlessly) and are refused below.
  uint64_t digits = 0;
  const char* const whole = p;
  while (p != end && static_cast<unsigned>(*p - '0') < 10) digits = digits * 10 + static_cast<uint64_t>(*p++ - '0');
  const size_t whole_digits = static_cast<size_t>(p - whole);
  size_t fraction = 0;
  if (p != end && *p == '.') {
    const char* const first = ++p;
    while (p != end && static_cast<unsigned>(*p - '0') < 10) digits = digits * 10 + static_cast<uint64_t>(*p++ - '0');
    fraction = static_cast<size_t>(p - first);
  }
  if (p != end || whole_digits + fraction == 0 || whole_digits + fraction > 19) return std::nullopt;
  auto v = ExactDecimal(digits, fraction);
  if (!v) return std::nullopt;
  return negative ? -*v : *v;
}

// "0." followed by `digits` (decimal digits only), read as ShortDecimal would.
std::optional<double> ShortFraction(std::string_view digits) {
  if (digits.size() > 19) return std::nullopt;
  uint64_t n = 0;
  for (char c : digits) n = n * 10 + static_cast<uint64_t>(c - '0');
  return ExactDecimal(n, digits.size());
}

}  // namespace

util::Result<double> ParseFloat64(std::string_view s) {
  if (auto v = ShortDecimal(s)) return *v;
  // sign? digits* ("." digits*)? with at least one digit, then (e|E sign? digits+)?
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t mantissa_digits = 0;
  while (i < s.size() && IsDigit(s[i])) ++i, ++mantissa_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && IsDigit(s[i])) ++i, ++mantissa_digits;
  }
  if (mantissa_digits == 0) return FloatError(s, "invalid syntax");
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < s.size() && IsDigit(s[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return FloatError(s, "invalid syntax");
  }
  if (i != s.size()) return FloatError(s, "invalid syntax");

  std::string_view num = s;
  if (num.front() == '+') num.remove_prefix(1);
  double v = 0;
  auto [ptr, ec] = std::from_chars(num.data(), num.data() + num.size(), v);
  if (ec == std::errc::result_out_of_range) {
    // Underflow gives a value near zero; overflow gives infinity, refused below.
    v = std::strtod(std::string(num).c_str(), nullptr);
  } else if (ec != std::errc() || ptr != num.data() + num.size()) {
    return FloatError(s, "invalid syntax");
  }
  if (!std::isfinite(v)) return FloatError(s, "value out of range");
  return v;
}

util::Result<int64_t> ParseInt64(std::string_view s) {
  std::string_view digits = s;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || !AllDigits(digits)) return IntError(s, "invalid syntax");
  // Read as unsigned so that the most negative value is accepted.
  uint64_t u = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), u);
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return IntError(s, "value out of range");
  constexpr uint64_t kMaxPos = static_cast<uint64_t>(INT64_MAX);
  if (negative) {
    if (u > kMaxPos + 1) return IntError(s, "value out of range");
    return u == kMaxPos + 1 ? INT64_MIN : -static_cast<int64_t>(u);
  }
  if (u > kMaxPos) return IntError(s, "value out of range");
  return static_cast<int64_t>(u);
}

std::string Time::String() const {
  return util::Sprintf("%02d:%02d:%07.4f", Hour, Minute, Second + Millisecond / 1000.0);
}

std::string Time::ToZuluTime() const {
  // The parts come from two digits each (0 to 99); anything else is written as the format would.
  if (Hour < 0 || Hour > 99 || Minute < 0 || Minute > 99 || Second < 0 || Second > 99) {
    return util::Sprintf("%02d:%02d:%02dZ", Hour, Minute, Second);
  }
  const char text[] = {static_cast<char>('0' + Hour / 10),   static_cast<char>('0' + Hour % 10),   ':',
                       static_cast<char>('0' + Minute / 10), static_cast<char>('0' + Minute % 10), ':',
                       static_cast<char>('0' + Second / 10), static_cast<char>('0' + Second % 10), 'Z'};
  return std::string(text, sizeof text);
}

std::string Date::String() const { return util::Sprintf("%02d/%02d/%02d", DD, MM, YY); }

util::Result<Time> ParseTime(std::string_view s) {
  if (s.empty()) return Time{};
  // ^\d{6}(\.\d*)?$
  bool ok = s.size() >= 6 && AllDigits(s.substr(0, 6)) &&
            (s.size() == 6 || (s[6] == '.' && AllDigits(s.substr(7))));
  if (!ok) {
    return util::Error::New(util::Sprintf("parse time: expected hhmmss.ss format, got '%s'", std::string(s).c_str()));
  }
  Time t;
  t.Valid = true;
  t.Hour = Pair(s.substr(0, 2));
  t.Minute = Pair(s.substr(2, 2));
  // "ss" or "ss.f...": the whole part and the fraction in milliseconds, halves away from zero.
  t.Second = Pair(s.substr(4, 2));
  double fraction = 0;
  if (s.size() > 7) {
    // "0." and the fraction digits, read as one number.
    const std::string_view digits = s.substr(7);
    if (auto f = ShortFraction(digits)) {
      fraction = *f;
    } else if (auto g = ParseFloat64("0." + std::string(digits)); g.ok()) {
      fraction = *g;
    }
  }
  t.Millisecond = static_cast<int>(std::round(fraction * 1000));
  return t;
}

util::Result<Date> ParseDate(std::string_view ddmmyy) {
  if (ddmmyy.empty()) return Date{};
  if (ddmmyy.size() != 6) {
    return util::Error::New(
        util::Sprintf("parse date: exptected ddmmyy format, got '%s'", std::string(ddmmyy).c_str()));
  }
  if (!AllDigits(ddmmyy)) return util::Error::New(std::string(ddmmyy));
  return Date{true, Pair(ddmmyy.substr(0, 2)), Pair(ddmmyy.substr(2, 2)), Pair(ddmmyy.substr(4, 2))};
}

namespace {

// dddmm.mmmm to decimal degrees, negative for south and west; nullopt for another direction.
std::optional<double> Degrees(double value, std::string_view direction) {
  if (direction.size() != 1) return std::nullopt;
  const char d = direction[0];
  if (d != 'N' && d != 'E' && d != 'S' && d != 'W') return std::nullopt;
  const double degrees = std::floor(value / 100);
  const double result = degrees + (value - 100 * degrees) / 60;
  return d == 'N' || d == 'E' ? result : -result;
}

}  // namespace

util::Result<double> ParseGPS(std::string_view s) {
  size_t blank = s.find(' ');
  if (blank == std::string_view::npos || s.find(' ', blank + 1) != std::string_view::npos) {
    return util::Error::New("invalid format: " + std::string(s));
  }
  std::string_view number = s.substr(0, blank);
  std::string_view direction = s.substr(blank + 1);
  auto value = ParseFloat64(number);
  if (!value.ok()) return util::Error::New("parse error: " + value.error().Text());
  if (auto degrees = Degrees(*value, direction)) return *degrees;
  return util::Error::New("invalid direction [" + std::string(direction) + "]");
}

std::optional<double> ParseGPSFields(std::string_view value, std::string_view direction) {
  // Joined, they must hold exactly one blank, the one between them: a number and a direction
  // letter hold none.
  auto number = ParseFloat64(value);
  if (!number.ok()) return std::nullopt;
  return Degrees(*number, direction);
}

util::Result<double> ParseLatLong(std::string_view s) {
  std::string_view trimmed = s;
  while (!trimmed.empty() && IsSpace(trimmed.front())) trimmed.remove_prefix(1);
  while (!trimmed.empty() && IsSpace(trimmed.back())) trimmed.remove_suffix(1);
  if (trimmed.empty()) {
    return util::Error::New("cannot parse [" + std::string(s) + "], no latitude or longitude");
  }
  auto v = ParseGPS(s);
  if (!v.ok()) return util::Error::New("cannot parse [" + std::string(s) + "], unknown format");
  return v;
}

namespace {

// The first two digits of the current year by the local clock. The local year differs from the UTC
// year only around New Year, and its first two digits only when a century turns: only then is the
// time zone asked.
int CurrentCentury(const util::Clock& clock) {
  using namespace std::chrono;
  const util::TimePoint now = clock.Now();
  const year_month_day utc{floor<days>(now)};
  const int y = static_cast<int>(utc.year());
  const unsigned m = static_cast<unsigned>(utc.month());
  const unsigned d = static_cast<unsigned>(utc.day());
  if ((y % 100 == 99 && m == 12 && d >= 30) || (y % 100 == 0 && m == 1 && d <= 2)) {
    std::time_t t = system_clock::to_time_t(now);
    std::tm local{};
    localtime_r(&t, &local);
    return (local.tm_year + 1900) / 100;
  }
  // A point in time lies within the years 1677 to 2262: always four digits.
  return y / 100;
}

// Why a date and time cannot be a point in time, or nullptr with the point (whole seconds) in *out.
const char* CheckDateTime(int year, unsigned month, unsigned day, int hour, int minute, int second,
                          std::chrono::sys_seconds* out) {
  using namespace std::chrono;
  if (month < 1 || month > 12) return "month out of range";
  const year_month_day ymd{std::chrono::year{year}, std::chrono::month{month}, std::chrono::day{day}};
  if (!ymd.ok()) return "day out of range";
  if (hour > 23) return "hour out of range";
  if (minute > 59) return "minute out of range";
  if (second > 59) return "second out of range";
  const sys_seconds whole = sys_days{ymd} + hours{hour} + minutes{minute} + seconds{second};
  // The fraction, and a carried second, must still fit.
  if (!util::FitsTimePoint(whole) || !util::FitsTimePoint(whole + seconds{1})) return "year out of range";
  *out = whole;
  return nullptr;
}

util::Error DateTimeError(std::string_view text, const char* why) {
  return util::Error::New("parsing time " + Quote(text) + ": " + why);
}

util::TimePoint At(std::chrono::sys_seconds whole, std::chrono::nanoseconds fraction) {
  return util::TimePoint(std::chrono::duration_cast<util::TimePoint::duration>(whole.time_since_epoch()) +
                         fraction);
}

}  // namespace

util::Result<std::string> ParseDateTime(std::string_view date, const util::Clock& clock) {
  if (date.size() != 6) {
    return util::Error::New("cannot parse date string [" + std::string(date) + "] because the length is not 6");
  }
  const int century = CurrentCentury(clock);
  std::string out;
  out.reserve(10);
  out += static_cast<char>('0' + century / 10);
  out += static_cast<char>('0' + century % 10);
  out.append(date.substr(4, 2)).append("-").append(date.substr(2, 2)).append("-").append(date.substr(0, 2));
  return out;
}

util::Result<std::string> ParseTimeIso(std::string_view t) {
  size_t dot = t.find('.');
  if (dot == std::string_view::npos) {
    if (t.size() != 6) return util::Error::New("cannot parse time " + std::string(t));
    return std::string(t.substr(0, 2)) + ":" + std::string(t.substr(2, 2)) + ":" + std::string(t.substr(4, 2)) +
           ".000";
  }
  std::string_view first = t.substr(0, dot);
  std::string_view rest = t.substr(dot + 1);
  std::string_view fraction = rest.substr(0, rest.find('.'));  // the second part when split at "."
  if (first.size() != 6) {
    return util::Error::New(util::Sprintf("cannot parse time [%s]: length of first part must be 6 but is [%d]",
                                          std::string(t).c_str(), static_cast<int>(first.size())));
  }
  std::string frac(fraction.substr(0, 3));
  while (frac.size() < 3) frac += '0';
  return std::string(first.substr(0, 2)) + ":" + std::string(first.substr(2, 2)) + ":" +
         std::string(first.substr(4, 2)) + "." + frac;
}

util::Result<util::TimePoint> ParseDateTimeIso8601Zulu(std::string_view date, std::string_view time_from_nmea,
                                                       const util::Clock& clock) {
  auto day = ParseDateTime(date, clock);
  if (!day.ok()) return day.error();
  auto time = ParseTimeIso(time_from_nmea);
  if (!time.ok()) return time.error();
  const std::string text = *day + " " + *time;

  // yyyy-mm-dd hh:mm:ss(.f*)?
  const std::string_view s = text;
  auto bad = [&](const char* why) { return DateTimeError(s, why); };
  bool shape = s.size() >= 19 && AllDigits(s.substr(0, 4)) && s[4] == '-' && AllDigits(s.substr(5, 2)) &&
               s[7] == '-' && AllDigits(s.substr(8, 2)) && s[10] == ' ' && AllDigits(s.substr(11, 2)) &&
               s[13] == ':' && AllDigits(s.substr(14, 2)) && s[16] == ':' && AllDigits(s.substr(17, 2)) &&
               (s.size() == 19 || (s[19] == '.' && s.size() > 20 && AllDigits(s.substr(20))));
  if (!shape) return bad("cannot parse");
  std::chrono::nanoseconds frac{0};
  if (s.size() > 20) {
    std::string digits(s.substr(20, 9));
    while (digits.size() < 9) digits += '0';
    frac = std::chrono::nanoseconds{std::stoll(digits)};
  }
  std::chrono::sys_seconds whole;
  if (const char* why = CheckDateTime(Pair(s.substr(0, 2)) * 100 + Pair(s.substr(2, 2)), Pair(s.substr(5, 2)),
                                      Pair(s.substr(8, 2)), Pair(s.substr(11, 2)), Pair(s.substr(14, 2)),
                                      Pair(s.substr(17, 2)), &whole)) {
    return bad(why);
  }
  return At(whole, frac);
}

util::Result<util::TimePoint> DateTimeOf(const Date& date, const Time& time, const util::Clock& clock) {
  const int year = CurrentCentury(clock) * 100 + date.YY;
  const int millisecond = time.Millisecond % 1000;
  std::chrono::sys_seconds whole;
  if (const char* why = CheckDateTime(year, static_cast<unsigned>(date.MM), static_cast<unsigned>(date.DD),
                                      time.Hour, time.Minute, time.Second, &whole)) {
    char text[40];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%03d", year, date.MM, date.DD, time.Hour,
                  time.Minute, time.Second, millisecond);
    return DateTimeError(text, why);
  }
  return At(whole, std::chrono::milliseconds{millisecond} + std::chrono::seconds{time.Millisecond / 1000});
}

}  // namespace quarion::hal::ccutcpclient::nmea
