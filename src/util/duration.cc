/*
 * Parses and formats Go-style duration texts. ParseDuration walks the text one number-and-unit
 * term at a time and adds each term's nanoseconds into an unsigned total capped at the int64
 * maximum. The sign is applied only at the end. FormatDuration uses one small unit below a second
 * and an h/m/s split from a second up, with FixedFraction writing the decimal part.
 */
#include "util/duration.h"

#include <cstdint>
#include <limits>

namespace quarion::util {

namespace {

Error Invalid(std::string_view text) {
  return Error::New("time: invalid duration \"" + std::string(text) + "\"");
}

// Nanoseconds per unit, or 0 for an unknown unit.
uint64_t UnitNanos(std::string_view unit) {
  if (unit == "ns") return 1;
  if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") return 1000;
  if (unit == "ms") return 1000 * 1000;
  if (unit == "s") return 1000ull * 1000 * 1000;
  if (unit == "m") return 60ull * 1000 * 1000 * 1000;
  if (unit == "h") return 3600ull * 1000 * 1000 * 1000;
  return 0;
}

}  // namespace

Result<Duration> ParseDuration(std::string_view text) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // Only "0", "+0" and "-0" are accepted without a unit; "5" fails later with the missing-unit
  // error.
  if (s == "0") return Duration(0);
  // A bare sign leaves nothing to parse.
  if (s.empty()) return Invalid(text);

  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  uint64_t total = 0;
  while (!s.empty()) {
    // Whole part.
    uint64_t whole = 0;
    size_t i = 0;
    bool overflow = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Once set, the flag rejects the term, but only after its fraction has been read.
      if (whole > (kMax - (s[i] - '0')) / 10) overflow = true;
      whole = whole * 10 + static_cast<uint64_t>(s[i] - '0');
      ++i;
    }
    bool had_whole = i > 0;
    // Fraction.
    uint64_t frac = 0;
    double scale = 1;
    bool had_frac = false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      size_t start = i;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        // Digits past this limit are skipped without changing scale, so frac / scale stays the
        // fraction truncated to the digits kept.
        if (frac < (kMax / 10)) {  // further digits only refine below a nanosecond
          frac = frac * 10 + static_cast<uint64_t>(s[i] - '0');
          scale *= 10;
        }
        ++i;
      }
      had_frac = i > start;
    }
    // "." or ".s" has neither part and is invalid, while "1." and ".5" are accepted.
    if (!had_whole && !had_frac) return Invalid(text);
    if (overflow) return Invalid(text);
    // Unit.
    size_t u = i;
    while (u < s.size() && s[u] != '.' && !(s[u] >= '0' && s[u] <= '9')) ++u;
    if (u == i) return Error::New("time: missing unit in duration \"" + std::string(text) + "\"");
    std::string_view unit = s.substr(i, u - i);
    uint64_t per = UnitNanos(unit);
    if (per == 0) {
      return Error::New("time: unknown unit \"" + std::string(unit) + "\" in duration \"" +
                        std::string(text) + "\"");
    }
    if (whole > kMax / per) return Invalid(text);
    uint64_t value = whole * per;
    // For "1.5h": whole 1, frac 5, scale 10 and per 3.6e12, so value = 3.6e12 + 5 × 3.6e11 =
    // 5.4e12 ns.
    if (frac > 0) value += static_cast<uint64_t>(static_cast<double>(frac) * (static_cast<double>(per) / scale));
    // Checked in this order so that total + value cannot wrap the unsigned sum.
    if (value > kMax || total > kMax - value) return Invalid(text);
    total += value;
    s.remove_prefix(u);
  }
  int64_t signed_total = static_cast<int64_t>(total);
  return Duration(negative ? -signed_total : signed_total);
}

namespace {

// Writes v / 10^prec with the fraction's trailing zeros removed.
std::string FixedFraction(uint64_t v, int prec) {
  std::string digits;
  bool print = false;
  // Digits are peeled from the lowest up, and zeros are dropped until the first nonzero one:
  // FixedFraction(1500, 3) gives "1.5" and FixedFraction(2000, 3) gives "2".
  for (int i = 0; i < prec; ++i) {
    int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) digits.insert(digits.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  std::string out = std::to_string(v);
  if (print) out += "." + digits;
  return out;
}

}  // namespace

std::string FormatDuration(Duration d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  bool negative = n < 0;
  // The magnitude is taken without negating n itself, so the int64 minimum still yields
  // 9223372036854775808.
  uint64_t u = negative ? static_cast<uint64_t>(-(n + 1)) + 1 : static_cast<uint64_t>(n);
  std::string out;
  if (u < 1000ull * 1000 * 1000) {
    if (u < 1000) {
      out = std::to_string(u) + "ns";
    } else if (u < 1000 * 1000) {
      out = FixedFraction(u, 3) + "\xC2\xB5s";
    } else {
      out = FixedFraction(u, 6) + "ms";
    }
  } else {
    // 3723.5e9 ns splits into 62 minutes and 3.5e9 ns, printed as "1h2m3.5s".
    uint64_t secs_nanos = u % (60ull * 1000 * 1000 * 1000);
    uint64_t minutes_total = u / (60ull * 1000 * 1000 * 1000);
    out = FixedFraction(secs_nanos, 9) + "s";
    if (minutes_total > 0) {
      uint64_t hours = minutes_total / 60;
      out = std::to_string(minutes_total % 60) + "m" + out;
      if (hours > 0) out = std::to_string(hours) + "h" + out;
    }
  }
  return negative ? "-" + out : out;
}

}  // namespace quarion::util
