// The sentinel of the sender framework. A send function reports a transport failure as ErrSend
// joined with the transport's error; only an error that matches ErrSend (util::Is) is a send
// failure and counts against the handler's circuit breaker. Immutable; safe from any thread.
#pragma once

#include "util/error.h"

namespace quarion::sender {

inline const util::Error ErrSend = util::Error::New("error while sending");

// ErrSend joined with `cause` (text: "error while sending", a line break, the cause's text).
inline util::Error SendFailure(const util::Error& cause) { return util::Join({ErrSend, cause}); }

}  // namespace quarion::sender
