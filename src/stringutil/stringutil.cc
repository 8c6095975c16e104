/*
 * Parses the device's integer texts into booleans under signed 64-bit rules, and matches the fixed
 * boolean words used by settings.
 */
#include "stringutil/stringutil.h"

#include <charconv>
#include <string>

namespace quarion::stringutil {

util::Result<bool> IntStringToBool(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  // One optional sign only: from_chars would take a second "-" as the number's own sign.
  if (digits.empty() || digits[0] < '0' || digits[0] > '9') {
    return util::Error::New("strconv.Atoi: parsing \"" + std::string(text) + "\": invalid syntax");
  }
  unsigned long long magnitude = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  // Any trailing text, such as the blank in "1 ", makes the whole text invalid syntax.
  if (end != digits.data() + digits.size()) {
    return util::Error::New("strconv.Atoi: parsing \"" + std::string(text) + "\": invalid syntax");
  }
  // The range of a 64-bit signed integer: up to 2^63 - 1, down to -2^63.
  constexpr unsigned long long kMaxMagnitude = 1ull << 63;
  // On overflow from_chars still moves past all the digits, so the range check comes after the
  // syntax check; "9223372036854775808" is out of range, while its negative is not.
  if (ec == std::errc::result_out_of_range || magnitude > kMaxMagnitude - (negative ? 0 : 1)) {
    return util::Error::New("strconv.Atoi: parsing \"" + std::string(text) + "\": value out of range");
  }
  // "-0" gives false; "-1" or "-9223372036854775808" maps to 2 and gets the zero-or-one error.
  const unsigned long long value = negative && magnitude != 0 ? 2 : magnitude;  // any negative is neither
  if (value == 0) return false;
  if (value == 1) return true;
  return util::Error::New("value must be zero or one");
}

bool ParseBoolWord(std::string_view text, bool& out) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    // The comma expression stores the result before returning true.
    if (text == t) return out = true, true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == f) return out = false, true;
  }
  return false;
}

}  // namespace quarion::stringutil
