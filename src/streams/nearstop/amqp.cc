#include "streams/nearstop/amqp.h"

#include "sender/amqp_handler.h"
#include "streams/nearstop/nearstop_flow.h"

namespace quarion::nearstop {

std::unique_ptr<orv::quarion::train::Nearstop> ConvertForAMQP(const std::string&,
                                                              const Measurement& m) {
  return std::make_unique<orv::quarion::train::Nearstop>(m.ToProto());
}

util::Result<std::shared_ptr<sender::Handler<Measurement>>> NewNearStopAMQPHandler(
    std::shared_ptr<ztamqp::Connection> connection, const configs::HandlerOptions& handler_options,
    sender::LoggingOptions logging_options, sender::HandlerEnv env) {
  sender::AMQPOptions options;
  options.handler_options = handler_options;
  options.connection = std::move(connection);
  options.destinations = {kAMQPAddress};
  options.subject = kAMQPSubject;
  options.ttl = kAMQPTimeToLive;
  return sender::NewAMQPHandler<Measurement>(
      std::move(options), std::move(logging_options),
      [](const std::string& address, const Measurement& data) -> std::unique_ptr<google::protobuf::Message> {
        return ConvertForAMQP(address, data);
      },
      std::move(env));
}

}  // namespace quarion::nearstop
