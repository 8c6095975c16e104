// Handler<T> is the sending of one measurement type T over one transport (the EMS topic and queue
// of the state determinations, a list of AMQP addresses, or one REST URL). It runs every send
// inside its own circuit breaker, counts the outcome in three chain-monitoring rates under
// RateTitle(name, signal type) ("send_ok"; "send_nok" for a failure that matches ErrSend;
// "nonsend_nok" for any other failure of the send function, which the breaker does not hold
// against the transport) and logs through its logger and, when it has one, its deduplicator.
//
// Handlers do not decide when to send: EventSender and ThrottledSender call Handle. A handler is
// built by a stream with NewHandler or a transport constructor (NewEMSHandler, ...) and shared by
// std::shared_ptr between the stream's senders; the option records, connection and clients it
// was built over belong to the caller and must outlive it.
//
// Thread-safe: Handle may run from two tasks at once (a stream's own task and its throttled
// sender's task share the stream's EMS handler).
#pragma once

#include <concepts>
#include <functional>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <utility>

#include "configs/configs.h"
#include "sender/errors.h"
#include "sender/handler_core.h"
#include "sender/options.h"
#include "sender/send_context.h"
#include "util/clock.h"
#include "util/error.h"
#include "util/result.h"

namespace quarion::sender {

// Sends `data` with its `timestamp` (the time at which the stream processed it). A transport
// failure is reported as SendFailure(cause); any other error is a non-send error.
template <class T>
using SendFunction = std::function<util::Error(const SendContext& ctx, const T& data,
                                               util::TimePoint timestamp)>;

// The data's text in the trace-level message lines, every field with its name: its String(),
// else its ToString (found with the type), else its operator<<. A type with none of them does not
// compile as a handler's data.
template <class T>
std::string PayloadText(const T& data) {
  if constexpr (requires { { data.String() } -> std::convertible_to<std::string>; }) {
    return data.String();
  } else if constexpr (requires { { ToString(data) } -> std::convertible_to<std::string>; }) {
    return ToString(data);
  } else {
    static_assert(requires(std::ostream& os) { os << data; }, "handler data needs a text form with field names");
    std::ostringstream os;
    os << data;
    return os.str();
  }
}

template <class T>
class Handler {
 public:
  Handler(const configs::HandlerOptions& options, LoggingOptions logging_options,
          SendFunction<T> send, HandlerEnv env)
      : core_(options, std::move(logging_options), std::move(env)), send_(std::move(send)) {}

  // Sends through the breaker. Returns the send failure (matching ErrSend), the breaker's
  // refusal ("circuit breaker is open", "too many requests") or a non-send error; none when sent.
  util::Error Handle(const T& data, util::TimePoint timestamp) {
    if (!send_) return util::Error::New("send function is nil, cannot handle message");
    return core_.Handle(
        [&](const SendContext& ctx) { return send_(ctx, data, timestamp); },
        [&] { return PayloadText(data); }, timestamp);
  }

  // The handler's logger, with the field "sender" set to the handler's name.
  logging::Entry logger() const { return core_.logger(); }
  const std::string& rate_title() const { return core_.rate_title(); }
  const LoggingOptions& logging_options() const { return core_.logging_options(); }
  circuitbreaker::State BreakerState() { return core_.BreakerState(); }

 private:
  HandlerCore core_;
  SendFunction<T> send_;
};

// A handler over `send`: "name cannot be empty" or "send function cannot be nil" otherwise.
// `options` configures the breaker (the transport constructors have validated it).
template <class T>
util::Result<std::shared_ptr<Handler<T>>> NewHandler(const configs::HandlerOptions& options,
                                                     LoggingOptions logging_options,
                                                     SendFunction<T> send, HandlerEnv env = {}) {
  if (logging_options.name.empty()) return util::Error::New("name cannot be empty");
  if (!send) return util::Error::New("send function cannot be nil");
  return std::make_shared<Handler<T>>(options, std::move(logging_options), std::move(send),
                                      std::move(env));
}

}  // namespace quarion::sender
