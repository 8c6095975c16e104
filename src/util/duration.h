// Durations in the configuration and in logs are Go-style texts: "30s", "1m30s", "500ms", "1h".
// Pure functions; safe from any thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "util/result.h"

namespace quarion::util {

using Duration = std::chrono::nanoseconds;

// Parses a signed sequence of decimal numbers, each with an optional fraction and a unit
// ("ns", "us", "µs", "ms", "s", "m", "h"), such as "300ms", "-1.5h" or "2h45m". "0" needs no unit.
// Errors: `time: invalid duration "<text>"`, `time: missing unit in duration "<text>"`,
// `time: unknown unit "<unit>" in duration "<text>"`.
Result<Duration> ParseDuration(std::string_view text);

// The text form: "0s" for zero, "1h2m3.5s" from one second up, "1.5ms" / "2µs" / "7ns" below.
std::string FormatDuration(Duration d);

}  // namespace quarion::util
