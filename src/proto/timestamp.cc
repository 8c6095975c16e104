/*
 * Converts a time point to a Timestamp from its nanosecond count since the Unix epoch, using the
 * protobuf time utility.
 */
#include "proto/timestamp.h"

#include <google/protobuf/util/time_util.h>

#include <chrono>

namespace quarion::proto {

google::protobuf::Timestamp ToTimestamp(util::TimePoint t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  return google::protobuf::util::TimeUtil::NanosecondsToTimestamp(ns);
}

}  // namespace quarion::proto
