#include "streams/doorslocked/amqp.h"

#include "sender/errors.h"
#include "streams/doorslocked/doorslocked_flow.h"
#include "ztamqp/message_builder.h"

namespace quarion::doorslocked {

std::unique_ptr<orv::quarion::train::Doorslocked> ConvertForAMQP(const std::string&,
                                                                 const Measurements& report) {
  auto msg = report.ToProto();
  if (!msg.ok()) return nullptr;
  return std::make_unique<orv::quarion::train::Doorslocked>(std::move(*msg));
}

util::Result<std::shared_ptr<sender::Handler<Measurements>>> NewDoorsLockedAMQPHandler(
    std::shared_ptr<ztamqp::Connection> connection, const configs::HandlerOptions& handler_options,
    sender::LoggingOptions logging_options, sender::HandlerEnv env) {
  if (!connection) return util::Error::New("connection cannot be nil");
  sender::SendFunction<Measurements> send =
      [connection](const sender::SendContext& ctx, const Measurements& report,
                   util::TimePoint timestamp) -> util::Error {
    const std::string address = kAMQPAddress;
    ctx.logger.WithField("destination", address).WithField("subject", kAMQPSubject)
        .Debug("Sending data to AMQP");
    auto payload = ConvertForAMQP(address, report);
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
  return sender::NewHandler<Measurements>(handler_options, std::move(logging_options),
                                          std::move(send), std::move(env));
}

}  // namespace quarion::doorslocked
