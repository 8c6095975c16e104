/*
 * Checks that handler options are present; the transports' Validate methods call it first.
 */
#include "sender/options.h"

namespace quarion::sender {

util::Error Validate(const std::optional<configs::HandlerOptions>& options) {
  if (!options) return util::Error::New("handler options cannot be nil");
  return {};
}

}  // namespace quarion::sender
