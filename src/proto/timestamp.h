// The Protocol Buffers Timestamp of a point in time, to the nanosecond; before 1970 too (the
// Timestamp's nanoseconds are never negative). Pure; safe from any thread.
#pragma once

#include <google/protobuf/timestamp.pb.h>

#include "util/clock.h"

namespace quarion::proto {

google::protobuf::Timestamp ToTimestamp(util::TimePoint t);

}  // namespace quarion::proto
