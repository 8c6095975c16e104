// RFC3339Time: a point in time whose text and JSON form is the UTC time with milliseconds and a
// literal "Z" (2023-11-10T10:50:30.000Z), as the IT platform expects. Parsing is tolerant: RFC 3339
// with "Z" or a numeric offset, with or without a fraction. Values; thread-safe.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/clock.h"
#include "util/result.h"

namespace quarion::datetimeutil {

struct RFC3339Time {
  util::TimePoint time{};  // the instant (UTC based)
  int offset_seconds = 0;  // zone offset it was given in; the text form is always UTC

  // 2023-11-10T09:50:30.123Z: UTC, three fraction digits, further digits cut off.
  std::string RFC3339String() const;

  bool operator==(const RFC3339Time& o) const { return time == o.time; }
};

// Accepts 2023-11-10T10:50:30Z, 2023-11-10T10:50:30.5Z, 2023-11-10T10:50:30+01:00 and
// 2023-11-10T10:50:30.123+01:00. Requires "T", an upper-case "Z" or an offset with a colon.
util::Result<RFC3339Time> ParseRFC339Time(std::string_view text);

// The JSON value must be a string holding a time ParseRFC339Time accepts.
util::Result<RFC3339Time> RFC3339TimeFromJson(const nlohmann::json& value);

// The current time as RFC3339String text.
std::string ToCurrentTimeRFC339(const util::Clock& clock = util::SystemClock());

// RFC 3339 text in UTC with whole seconds: 2023-11-10T09:50:30Z.
std::string RFC3339Seconds(util::TimePoint t);

}  // namespace quarion::datetimeutil

namespace nlohmann {
template <>
struct adl_serializer<quarion::datetimeutil::RFC3339Time> {
  static void to_json(json& j, const quarion::datetimeutil::RFC3339Time& t) { j = t.RFC3339String(); }
};
}  // namespace nlohmann
