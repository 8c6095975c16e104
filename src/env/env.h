// Environment look-ups with defaults, and the boolean switches of the service
// (YES/TRUE/1 and NO/FALSE/0 in any case, surrounding blanks ignored). Thread-safe.
#pragma once

#include <string>

#include "util/result.h"

namespace quarion::env {

// The variable's value when set (also when empty), else `fallback`.
std::string GetEnvOrDefault(const std::string& name, const std::string& fallback);

// The variable as a boolean; unset gives `fallback`. Another word gives the error
// "Found wrong value for <name>. Expected YES, NO, TRUE, FALSE".
util::Result<bool> GetEnvOrDefaultBool(const std::string& name, bool fallback);

// HUVA_RSU_DIO2 (default false).
util::Result<bool> IsDio2();

}  // namespace quarion::env
