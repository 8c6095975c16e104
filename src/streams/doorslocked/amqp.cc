/*
 * Turns a doors-locked report into the Doorslocked message and builds the AMQP handler that
 * publishes it. The handler calls ConvertForAMQP through a lambda for each report it sends, with
 * the stream's address, subject and time to live.
 */
#include "streams/doorslocked/amqp.h"

#include "sender/amqp_handler.h"
#include "streams/doorslocked/doorslocked_flow.h"

namespace quarion::doorslocked {

std::unique_ptr<orv::quarion::train::Doorslocked> ConvertForAMQP(const std::string&,
                                                                 const Measurements& report) {
  auto msg = report.ToProto();
  // ToProto fails only when neither side 1 nor side 2 is present, and that case returns null
  // rather than an error.
  if (!msg.ok()) return nullptr;
  return std::make_unique<orv::quarion::train::Doorslocked>(std::move(*msg));
}

util::Result<std::shared_ptr<sender::Handler<Measurements>>> NewDoorsLockedAMQPHandler(
    std::shared_ptr<ztamqp::Connection> connection, const configs::HandlerOptions& handler_options,
    sender::LoggingOptions logging_options, sender::HandlerEnv env) {
  return sender::NewStreamAMQPHandler<Measurements>(
      std::move(connection), handler_options, std::move(logging_options), kAMQPAddress,
      kAMQPSubject, kAMQPTimeToLive,
      [](const std::string& address, const Measurements& data) -> std::unique_ptr<google::protobuf::Message> {
        return ConvertForAMQP(address, data);
      },
      std::move(env));
}

}  // namespace quarion::doorslocked
