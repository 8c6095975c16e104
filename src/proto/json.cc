/*
 * Writes messages as JSON with the protobuf utility's default print options and gives a message's
 * full type name. A printer failure is returned with a prefix before the runtime's own message.
 */
#include "proto/json.h"

#include <google/protobuf/util/json_util.h>

namespace quarion::proto {

util::Result<std::string> ToJson(const google::protobuf::Message& message) {
  std::string out;
  google::protobuf::util::JsonPrintOptions options;  // the mapping's defaults
  auto status = google::protobuf::util::MessageToJsonString(message, &out, options);
  if (!status.ok()) {
    return util::Error::New("proto json encoding failed: " + std::string(status.message()));
  }
  return out;
}

std::string FullName(const google::protobuf::Message& message) {
  return message.GetDescriptor()->full_name();
}

}  // namespace quarion::proto
