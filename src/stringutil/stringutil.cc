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
  long long value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || end != digits.data() + digits.size() || ec == std::errc::invalid_argument) {
    return util::Error::New("strconv.Atoi: parsing \"" + std::string(text) + "\": invalid syntax");
  }
  if (ec == std::errc::result_out_of_range) {
    return util::Error::New("strconv.Atoi: parsing \"" + std::string(text) + "\": value out of range");
  }
  if (negative) value = -value;
  if (value == 0) return false;
  if (value == 1) return true;
  return util::Error::New("value must be zero or one");
}

bool ParseBoolWord(std::string_view text, bool& out) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == t) return out = true, true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == f) return out = false, true;
  }
  return false;
}

}  // namespace quarion::stringutil
