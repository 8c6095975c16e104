// Small text helpers shared by the streams: the boolean that may have no known value, and the
// "0"/"1" texts of the DIO2 device. Pure values and functions; thread-safe.
#pragma once

#include <string_view>

#include "util/result.h"

namespace quarion::stringutil {

// A boolean with a third state, no known value. The zero value knows nothing.
struct BoolOption {
  bool HasValidValue = false;
  bool Value = false;  // meaningful only when HasValidValue

  static BoolOption Of(bool v) { return BoolOption{true, v}; }
  bool operator==(const BoolOption&) const = default;
};

// "0" false, "1" true. A text that is no decimal integer (optional sign, digits, nothing else)
// gives `strconv.Atoi: parsing "<text>": invalid syntax` (or "value out of range"); any other
// integer gives "value must be zero or one".
util::Result<bool> IntStringToBool(std::string_view text);

// The boolean words of settings and switches: "1", "t", "T", "TRUE", "true", "True" and their
// false counterparts. False when `text` is none of them (then `out` is unchanged).
bool ParseBoolWord(std::string_view text, bool& out);

}  // namespace quarion::stringutil
