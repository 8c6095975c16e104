// The name rule of chain monitoring: service names, spool file names and metric titles may hold
// only ASCII letters, digits, "_", "-" and "." (the empty name passes). Pure functions;
// thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace quarion::chainmonitoring {

// True when `name` holds no character outside the name rule (white space included).
bool IsValidName(std::string_view name);

// `text` with every maximal run of characters outside the name rule replaced by `replacement`
// ("GPS fix 3" with "_" gives "GPS_fix_3"; with "" the runs are dropped).
std::string ReplaceInvalidCharacters(std::string_view text, std::string_view replacement);

}  // namespace quarion::chainmonitoring
