// The AMQP message type of the service: Proton's message, and a received message together with
// the delivery that settles it. Values; a message belongs to one task at a time.
#pragma once

#include <proton/message.hpp>

#include <cstdint>

namespace quarion::ztamqp {

using Message = proton::message;

// A message taken from a receiver. `delivery_id` identifies its delivery on that receiver for
// AcceptMessage; it is meaningless on any other receiver.
struct ReceivedMessage {
  Message message;
  uint64_t delivery_id = 0;
};

}  // namespace quarion::ztamqp
