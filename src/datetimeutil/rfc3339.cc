/*
 * Converts between RFC3339Time and text. The parser walks the input left to right with one
 * position index, and each helper advances it only on a match. The fields go to
 * util::TimePointFromCivil, which applies the offset to give the instant. The formatters always
 * print UTC, and errors quote both the input and the layout.
 */
#include "datetimeutil/rfc3339.h"

#include <date/date.h>

#include <cctype>

#include "util/civil_time.h"

namespace quarion::datetimeutil {

namespace {

// Used only in error messages, not for parsing.
constexpr const char* kLayout = "2006-01-02T15:04:05Z07:00";

util::Error ParseError(std::string_view text, const std::string& why) {
  return util::Error::New("parsing time \"" + std::string(text) + "\" as \"" + kLayout + "\": " + why);
}

// Reads exactly n digits at pos.
bool Digits(std::string_view s, size_t& pos, int n, int& out) {
  // Requires exactly n ASCII digits, with no sign or blanks; pos moves only on success.
  if (pos + static_cast<size_t>(n) > s.size()) return false;
  out = 0;
  for (int i = 0; i < n; ++i) {
    char c = s[pos + static_cast<size_t>(i)];
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  pos += static_cast<size_t>(n);
  return true;
}

bool Lit(std::string_view s, size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

}  // namespace

std::string RFC3339Time::RFC3339String() const {
  // Floors to milliseconds, so .1239 prints as .123, and date::format then prints three fraction
  // digits.
  auto ms = std::chrono::floor<std::chrono::milliseconds>(time);
  return date::format("%FT%TZ", ms);
}

std::string RFC3339Seconds(util::TimePoint t) {
  return date::format("%FT%TZ", std::chrono::floor<std::chrono::seconds>(t));
}

util::Result<RFC3339Time> ParseRFC339Time(std::string_view s) {
  size_t pos = 0;
  int y, mo, d, h, mi, sec;
  if (!Digits(s, pos, 4, y) || !Lit(s, pos, '-') || !Digits(s, pos, 2, mo) || !Lit(s, pos, '-') ||
      !Digits(s, pos, 2, d)) {
    return ParseError(s, "cannot parse the date");
  }
  if (!Lit(s, pos, 'T')) return ParseError(s, "expected \"T\" between date and time");
  if (!Digits(s, pos, 2, h) || !Lit(s, pos, ':') || !Digits(s, pos, 2, mi) || !Lit(s, pos, ':') ||
      !Digits(s, pos, 2, sec)) {
    return ParseError(s, "cannot parse the time of day");
  }
  std::chrono::nanoseconds frac{0};
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    int64_t nanos = 0;
    int digits = 0;
    while (pos < s.size() && std::isdigit(static_cast<unsigned char>(s[pos]))) {
      // Digits after the ninth are consumed but dropped, truncating the fraction to nanoseconds.
      if (digits < 9) {
        nanos = nanos * 10 + (s[pos] - '0');
        ++digits;
      }
      ++pos;
    }
    if (pos == start) return ParseError(s, "fraction without digits");
    // Scales to nanoseconds: ".5" gives digits 1 and nanos 5, and 5 × 10^8 = 500000000 ns.
    for (; digits < 9; ++digits) nanos *= 10;
    frac = std::chrono::nanoseconds(nanos);
  }
  int offset = 0;
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int sign = s[pos] == '-' ? -1 : 1;
    ++pos;
    int oh, om;
    if (!Digits(s, pos, 2, oh) || !Lit(s, pos, ':') || !Digits(s, pos, 2, om) || oh > 23 || om > 59) {
      return ParseError(s, "bad zone offset (expected +hh:mm or -hh:mm)");
    }
    // For example, "-01:30" gives -(3600 + 1800) = -5400 seconds.
    offset = sign * (oh * 3600 + om * 60);
  } else {
    return ParseError(s, "missing zone (expected \"Z\" or an offset)");
  }
  if (pos != s.size()) return ParseError(s, "extra text after the time");

  // Calendar validity is left to TimePointFromCivil; its error, if any, is reported as a parse
  // error quoting the input.
  auto instant = util::TimePointFromCivil(util::CivilTime{
      .year = y, .month = static_cast<unsigned>(mo), .day = static_cast<unsigned>(d), .hour = h, .minute = mi,
      .second = sec, .fraction = frac, .offset_seconds = offset});
  if (!instant.ok()) return ParseError(s, instant.error().Text());
  RFC3339Time t;
  t.time = *instant;
  // The offset is kept for the caller; equality and the text form ignore it.
  t.offset_seconds = offset;
  return t;
}

util::Result<RFC3339Time> RFC3339TimeFromJson(const nlohmann::json& value) {
  if (!value.is_string()) {
    return util::Error::New("json: cannot unmarshal " + std::string(value.type_name()) +
                            " into a time string");
  }
  return ParseRFC339Time(value.get<std::string>());
}

std::string ToCurrentTimeRFC339(const util::Clock& clock) {
  return RFC3339Time{clock.Now(), 0}.RFC3339String();
}

}  // namespace quarion::datetimeutil
