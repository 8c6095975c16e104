// Destination names one EMS destination (a queue or a topic). The EMS adapter keeps one session
// per destination; the EMS send function serves a handler's destinations in list order.
// Plain values; thread-safe to share once built.
#pragma once

#include <string>

#include "util/error.h"

namespace quarion::emsclient {

enum class DestinationType : int { kQueue = 0, kTopic = 1 };

// "queue", "topic", and the number in decimal for any other value.
std::string String(DestinationType type);

struct Destination {
  std::string name = {};
  DestinationType type = DestinationType::kQueue;

  // "destination cannot be empty" for an empty name; otherwise no error.
  util::Error Validate() const;

  bool operator==(const Destination&) const = default;
  auto operator<=>(const Destination&) const = default;
};

}  // namespace quarion::emsclient
