// The AMQP transport of the sender handlers: AMQPOptions (the AMQP connection, the addresses in
// sending order, subject and time to live), the conversion a stream supplies, and
// NewAMQPHandler. Each send builds one message per address (to, subject, creation time = the
// send's timestamp, priority 4, the converted payload, the time to live or 120 s) and sends it;
// the first address whose send fails ends the call.
//
// The AMQPOptions record, the connection and the conversion are only read by the send function,
// so the handler is as thread-safe as the connection (which guards itself).
#pragma once

#include <google/protobuf/message.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "configs/configs.h"
#include "sender/handler.h"
#include "sender/options.h"
#include "util/duration.h"
#include "util/error.h"
#include "util/result.h"
#include "ztamqp/connection.h"

namespace quarion::sender {

inline constexpr uint8_t kAMQPPriority = 4;
inline constexpr util::Duration kAMQPDefaultTTL = std::chrono::seconds(120);

// Turns the data into the payload for the address (a Protocol Buffers message; none gives a
// message that cannot be built).
template <class T>
using AMQPConversionFunction = std::function<std::unique_ptr<google::protobuf::Message>(
    const std::string& address, const T& data)>;

struct AMQPOptions {
  std::optional<configs::HandlerOptions> handler_options = {};
  std::shared_ptr<ztamqp::Connection> connection = {};
  std::vector<std::string> destinations = {};  // addresses, in sending order
  std::string subject = {};
  std::optional<util::Duration> ttl = {};  // absent: 120 s

  // In this order: "handler options cannot be nil", "connection cannot be nil", "topics cannot
  // be empty", "topic cannot be empty" (an empty address), "subject cannot be empty".
  util::Error Validate() const;
};

// Sends to every address of `options` in order the message built around `payload(address)`.
// A message that cannot be built ends the call with the builder's error (not a send failure); a
// failed send ends it with SendFailure(cause), and the remaining addresses are not served.
util::Error SendAMQP(const AMQPOptions& options, const SendContext& ctx, util::TimePoint timestamp,
                     const std::function<std::unique_ptr<google::protobuf::Message>(const std::string&)>& payload);

template <class T>
SendFunction<T> NewAMQPSendFunction(std::shared_ptr<const AMQPOptions> options,
                                    AMQPConversionFunction<T> convert) {
  return [options = std::move(options), convert = std::move(convert)](
             const SendContext& ctx, const T& data, util::TimePoint timestamp) -> util::Error {
    return SendAMQP(*options, ctx, timestamp,
                    [&](const std::string& address) { return convert(address, data); });
  };
}

// An AMQP handler: `options.Validate()`'s error, "conversion function cannot be nil", or the
// errors of NewHandler.
template <class T>
util::Result<std::shared_ptr<Handler<T>>> NewAMQPHandler(AMQPOptions options,
                                                         LoggingOptions logging_options,
                                                         AMQPConversionFunction<T> convert,
                                                         HandlerEnv env = {}) {
  if (util::Error err = options.Validate()) return err;
  if (!convert) return util::Error::New("conversion function cannot be nil");
  configs::HandlerOptions handler_options = *options.handler_options;
  auto shared = std::make_shared<const AMQPOptions>(std::move(options));
  return NewHandler<T>(handler_options, std::move(logging_options),
                       NewAMQPSendFunction<T>(std::move(shared), std::move(convert)),
                       std::move(env));
}

// An AMQP handler that publishes to the one `address` with `subject` and time to live `ttl`, as
// the streams do; errors as NewAMQPHandler.
template <class T>
util::Result<std::shared_ptr<Handler<T>>> NewStreamAMQPHandler(
    std::shared_ptr<ztamqp::Connection> connection, const configs::HandlerOptions& handler_options,
    LoggingOptions logging_options, std::string address, std::string subject, util::Duration ttl,
    AMQPConversionFunction<T> convert, HandlerEnv env = {}) {
  AMQPOptions options;
  options.handler_options = handler_options;
  options.connection = std::move(connection);
  options.destinations = {std::move(address)};
  options.subject = std::move(subject);
  options.ttl = ttl;
  return NewAMQPHandler<T>(std::move(options), std::move(logging_options), std::move(convert),
                           std::move(env));
}

}  // namespace quarion::sender
