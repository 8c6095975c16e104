#include "streams/nearstop/amqp.h"

#include "sender/errors.h"
#include "streams/nearstop/nearstop_flow.h"
#include "ztamqp/message_builder.h"

namespace quarion::nearstop {

std::unique_ptr<orv::quarion::train::Nearstop> ConvertForAMQP(const std::string&,
                                                              const Measurement& m) {
  return std::make_unique<orv::quarion::train::Nearstop>(m.ToProto());
}

util::Result<std::shared_ptr<sender::Handler<Measurement>>> NewNearStopAMQPHandler(
    std::shared_ptr<ztamqp::Connection> connection, const configs::HandlerOptions& handler_options,
    sender::LoggingOptions logging_options, sender::HandlerEnv env) {
  if (!connection) return util::Error::New("connection cannot be nil");
  sender::SendFunction<Measurement> send =
      [connection](const sender::SendContext& ctx, const Measurement& m,
                   util::TimePoint timestamp) -> util::Error {
    const std::string address = kAMQPAddress;
    ctx.logger.WithField("destination", address).WithField("subject", kAMQPSubject)
        .Debug("Sending data to AMQP");
    auto payload = ConvertForAMQP(address, m);
    auto message = ztamqp::NewMessageBuilder()
                       .WithTo(address)
                       .WithSubject(kAMQPSubject)
                       .WithCreationTimestamp(timestamp)
                       .WithPriority(4)
                       .WithPayload(payload.get())
                       .WithTTL(kAMQPTimeToLive)
                       .Build();
    if (!message.ok()) return message.error();  // not the transport's fault
    if (util::Error err = connection->Send(ctx.stop, address, *message)) {
      return sender::SendFailure(err);
    }
    return {};
  };
  return sender::NewHandler<Measurement>(handler_options, std::move(logging_options),
                                         std::move(send), std::move(env));
}

}  // namespace quarion::nearstop
