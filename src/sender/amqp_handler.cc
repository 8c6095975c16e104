/*
 * Validates AMQP sending options and sends one built message per destination through the shared
 * connection. SendAMQP revalidates on every call, then for each address in order asks the payload
 * callback for a body, builds the message and sends it.
 */
#include "sender/amqp_handler.h"

#include "sender/errors.h"
#include "ztamqp/message_builder.h"

namespace quarion::sender {

util::Error AMQPOptions::Validate() const {
  // Handler options are checked first, so their error wins over any other.
  if (util::Error err = sender::Validate(handler_options)) return err;
  if (!connection) return util::Error::New("connection cannot be nil");
  if (destinations.empty()) return util::Error::New("topics cannot be empty");
  for (const auto& d : destinations) {
    if (d.empty()) return util::Error::New("topic cannot be empty");
  }
  if (subject.empty()) return util::Error::New("subject cannot be empty");
  return {};
}

util::Error SendAMQP(
    const AMQPOptions& options, const SendContext& ctx, util::TimePoint timestamp,
    const std::function<std::unique_ptr<google::protobuf::Message>(const std::string&)>& payload) {
  if (util::Error err = options.Validate()) return err;
  for (const std::string& address : options.destinations) {
    ctx.logger.WithField("destination", address)
        .WithField("subject", options.subject)
        .Debug("Sending data to AMQP");
    // A new body is made for each address and lives until this iteration ends, across both the
    // build and the send.
    std::unique_ptr<google::protobuf::Message> body = payload(address);
    ztamqp::MessageBuilder builder;
    builder.WithTo(address)
        .WithSubject(options.subject)
        .WithCreationTimestamp(timestamp)
        .WithPriority(kAMQPPriority)
        .WithPayload(body.get())
        .WithTTL(options.ttl.value_or(kAMQPDefaultTTL));
    util::Result<ztamqp::Message> message = builder.Build();
    if (!message.ok()) return message.error();
    if (util::Error err = options.connection->Send(ctx.stop, address, *message)) {
      return SendFailure(err);
    }
  }
  return {};
}

}  // namespace quarion::sender
