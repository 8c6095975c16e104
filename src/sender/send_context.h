// SendContext is what a handler hands to its send function with each send: the handler's logger
// (with the field "sender") and a stop token that a transport may use to give up early. A value
// that lives for one send; read-only for the send function.
#pragma once

#include <stop_token>

#include "logging/logging.h"

namespace quarion::sender {

struct SendContext {
  logging::Entry logger;
  std::stop_token stop;  // never requested unless the caller supplies a source
};

}  // namespace quarion::sender
