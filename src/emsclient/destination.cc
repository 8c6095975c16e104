/*
 * Names destination types for logs and checks that a Destination has a name.
 */
#include "emsclient/destination.h"

namespace quarion::emsclient {

std::string String(DestinationType type) {
  switch (type) {
    case DestinationType::kQueue:
      return "queue";
    case DestinationType::kTopic:
      return "topic";
  }
  // Reached only for a value outside the enum; e.g. 7 gives "7".
  return std::to_string(static_cast<int>(type));
}

util::Error Destination::Validate() const {
  static const util::Error kErrEmpty = util::Error::New("destination cannot be empty");
  if (name.empty()) return kErrEmpty;
  return {};
}

}  // namespace quarion::emsclient
