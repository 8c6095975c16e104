/*
 * Adapts near-stop measurements to AMQP. ConvertForAMQP wraps the measurement's protobuf form.
 * NewNearStopAMQPHandler passes it as the converter to the generic stream AMQP handler, together
 * with the stream's address, subject and time to live.
 */
#include "streams/nearstop/amqp.h"

#include "sender/amqp_handler.h"
#include "streams/nearstop/nearstop_flow.h"

namespace quarion::nearstop {

// The destination is ignored, so every address gets the same message.
std::unique_ptr<orv::quarion::train::Nearstop> ConvertForAMQP(const std::string&,
                                                              const Measurement& m) {
  return std::make_unique<orv::quarion::train::Nearstop>(m.ToProto());
}

util::Result<std::shared_ptr<sender::Handler<Measurement>>> NewNearStopAMQPHandler(
    std::shared_ptr<ztamqp::Connection> connection, const configs::HandlerOptions& handler_options,
    sender::LoggingOptions logging_options, sender::HandlerEnv env) {
  return sender::NewStreamAMQPHandler<Measurement>(
      std::move(connection), handler_options, std::move(logging_options), kAMQPAddress,
      kAMQPSubject, kAMQPTimeToLive,
      [](const std::string& address, const Measurement& data) -> std::unique_ptr<google::protobuf::Message> {
        return ConvertForAMQP(address, data);
      },
      std::move(env));
}

}  // namespace quarion::nearstop
