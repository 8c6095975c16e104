// Connection: how the senders reach the AMQP 1.0 broker — send a prepared message to an address,
// receive from an address through a named receiver, accept a received message, close. The
// service's one implementation is the AMQPConnection made by NewAMQPConnection
// (amqp_connection.h). Implementations are thread-safe: the streams send from their own tasks.
//
// The std::stop_token of each call is its cancellation: the call gives up early when it is
// requested (its own time-out applies in any case).
#pragma once

#include <stop_token>
#include <string>

#include "util/error.h"
#include "util/result.h"
#include "ztamqp/message.h"

namespace quarion::ztamqp {

class Connection {
 public:
  virtual ~Connection() = default;

  // Settles a message received through the receiver `name` as accepted.
  virtual util::Error AcceptMessage(std::stop_token cancel, const std::string& name,
                                    const ReceivedMessage& message) = 0;
  // Ends the connection for good; every later call fails with kErrDestroyed.
  virtual void Close() = 0;
  // The next message from `address` through the receiver `name` (made on first use).
  virtual util::Result<ReceivedMessage> Receive(std::stop_token cancel, const std::string& name,
                                                const std::string& address) = 0;
  // Sends one message (see MessageBuilder) to `address` and waits for the broker's outcome.
  virtual util::Error Send(std::stop_token cancel, const std::string& address,
                           const Message& message) = 0;
};

}  // namespace quarion::ztamqp
