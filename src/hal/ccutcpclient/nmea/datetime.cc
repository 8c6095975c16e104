#include "hal/ccutcpclient/nmea/datetime.h"

#include <charconv>
#include <chrono>
#include <cmath>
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

}  // namespace

util::Result<double> ParseFloat64(std::string_view s) {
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

std::string Time::ToZuluTime() const { return util::Sprintf("%02d:%02d:%02dZ", Hour, Minute, Second); }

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
    auto f = ParseFloat64("0." + std::string(s.substr(7)));
    if (f.ok()) fraction = *f;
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

util::Result<double> ParseGPS(std::string_view s) {
  size_t blank = s.find(' ');
  if (blank == std::string_view::npos || s.find(' ', blank + 1) != std::string_view::npos) {
    return util::Error::New("invalid format: " + std::string(s));
  }
  std::string_view number = s.substr(0, blank);
  std::string_view direction = s.substr(blank + 1);
  auto value = ParseFloat64(number);
  if (!value.ok()) return util::Error::New("parse error: " + value.error().Text());
  double degrees = std::floor(*value / 100);
  double result = degrees + (*value - 100 * degrees) / 60;
  if (direction == "N" || direction == "E") return result;
  if (direction == "S" || direction == "W") return -result;
  return util::Error::New("invalid direction [" + std::string(direction) + "]");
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

util::Result<std::string> ParseDateTime(std::string_view date, const util::Clock& clock) {
  if (date.size() != 6) {
    return util::Error::New("cannot parse date string [" + std::string(date) + "] because the length is not 6");
  }
  std::time_t now = std::chrono::system_clock::to_time_t(clock.Now());
  std::tm local{};
  localtime_r(&now, &local);
  std::string year = std::to_string(local.tm_year + 1900);
  return year.substr(0, 2) + std::string(date.substr(4, 2)) + "-" + std::string(date.substr(2, 2)) + "-" +
         std::string(date.substr(0, 2));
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
  auto bad = [&](const char* what) {
    return util::Error::New("parsing time " + Quote(s) + ": " + what);
  };
  bool shape = s.size() >= 19 && AllDigits(s.substr(0, 4)) && s[4] == '-' && AllDigits(s.substr(5, 2)) &&
               s[7] == '-' && AllDigits(s.substr(8, 2)) && s[10] == ' ' && AllDigits(s.substr(11, 2)) &&
               s[13] == ':' && AllDigits(s.substr(14, 2)) && s[16] == ':' && AllDigits(s.substr(17, 2)) &&
               (s.size() == 19 || (s[19] == '.' && s.size() > 20 && AllDigits(s.substr(20))));
  if (!shape) return bad("cannot parse");
  int year = Pair(s.substr(0, 2)) * 100 + Pair(s.substr(2, 2));
  unsigned month = Pair(s.substr(5, 2));
  unsigned dom = Pair(s.substr(8, 2));
  int hour = Pair(s.substr(11, 2));
  int minute = Pair(s.substr(14, 2));
  int second = Pair(s.substr(17, 2));
  if (month < 1 || month > 12) return bad("month out of range");
  std::chrono::year_month_day ymd{std::chrono::year{year}, std::chrono::month{month}, std::chrono::day{dom}};
  if (!ymd.ok()) return bad("day out of range");
  if (hour > 23) return bad("hour out of range");
  if (minute > 59) return bad("minute out of range");
  if (second > 59) return bad("second out of range");
  std::chrono::nanoseconds frac{0};
  if (s.size() > 20) {
    std::string digits(s.substr(20, 9));
    while (digits.size() < 9) digits += '0';
    frac = std::chrono::nanoseconds{std::stoll(digits)};
  }
  const std::chrono::sys_seconds whole = std::chrono::sys_days{ymd} + std::chrono::hours{hour} +
                                         std::chrono::minutes{minute} + std::chrono::seconds{second};
  // The fraction, and a carry of one second by the caller, must still fit.
  if (!util::FitsTimePoint(whole) || !util::FitsTimePoint(whole + std::chrono::seconds{1})) {
    return bad("year out of range");
  }
  return util::TimePoint(std::chrono::duration_cast<util::TimePoint::duration>(whole.time_since_epoch()) + frac);
}

}  // namespace quarion::hal::ccutcpclient::nmea
