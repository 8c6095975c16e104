// The fixed errors of the AMQP connection. Callers compare with util::Is: the wrapped errors that
// the connection returns keep these reachable. Immutable; safe from any thread.
#pragma once

#include "util/error.h"

namespace quarion::ztamqp {

// A send failed (link creation, transport, broker outcome or time-out). Distinct from the sender
// framework's own send error.
inline const util::Error kErrSend = util::Error::New("failed to send amqp message on address");
inline const util::Error kErrReceive =
    util::Error::New("failed to receive amqp message on address");
inline const util::Error kErrReceiverNotFound = util::Error::New("receiver not found");
inline const util::Error kErrNotAccepted = util::Error::New("message not accepted");
inline const util::Error kErrNoConnection =
    util::Error::New("no connection established with AMQP server");
inline const util::Error kErrDestroyed = util::Error::New("amqp connection instance destroyed");

// "<sentinel text>: <cause text>" with both the sentinel and the cause reachable.
inline util::Error WrapBoth(const util::Error& sentinel, const util::Error& cause) {
  return util::WrapText(util::Join({sentinel, cause}), sentinel.Text() + ": " + cause.Text());
}

}  // namespace quarion::ztamqp
