// The proto3 JSON form of the measurement messages (orv.quarion.train, orv.common): the text that
// AMQP subscribers receive. Default mapping options: fields that hold their default value and have
// no presence are left out, names in their JSON form, enums by name, Timestamps as RFC 3339 UTC.
// Pure functions; safe from any thread.
#pragma once

#include <google/protobuf/message.h>

#include <string>

#include "util/result.h"

namespace quarion::proto {

// The message in the proto3 JSON mapping, or the runtime's error when it cannot be written
// (for instance a Timestamp outside the range that RFC 3339 can express).
util::Result<std::string> ToJson(const google::protobuf::Message& message);

// The message's full name, package included ("orv.quarion.train.BasicGNSS").
std::string FullName(const google::protobuf::Message& message);

}  // namespace quarion::proto
