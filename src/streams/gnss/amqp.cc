/*
 * Builds the BasicGNSS message of an enriched GNSS fix and the AMQP handler that publishes it. The
 * handler's lambda ignores the destination address and converts each fix with ToBasicProto. That
 * function takes the timestamp from the heading and speed part, the position from the computed
 * centre when there is one, and the heading with its reliability flag.
 */
#include "streams/gnss/amqp.h"

#include "proto/timestamp.h"
#include "sender/amqp_handler.h"

namespace quarion::streams::gnss {

namespace train = orv::quarion::train;

train::Position::Type ToProtoPositionType(PositionType t) {
  switch (t) {
    case PositionType::kAntenna:
      return train::Position::ANTENNA;
    case PositionType::kCenter:
      return train::Position::CENTER;
  }
  // Reached only for a value outside the two enumerators, such as a PositionType cast from 2.
  return train::Position::UNSPECIFIED;
}

train::BasicGNSS ToBasicProto(const EnrichedMeasurement& e) {
  train::BasicGNSS msg;
  *msg.mutable_timestamp() = proto::ToTimestamp(e.Measurement.HeadingSpeed.TimeOfMeasurement);

  train::Position* pos = msg.mutable_position();
  if (e.CalculatedPosition) {
    pos->set_latitude(e.CalculatedPosition->Latitude);
    pos->set_longitude(e.CalculatedPosition->Longitude);
    pos->set_type(ToProtoPositionType(e.CalculatedPosition->Type));
  } else {
    pos->set_latitude(e.Measurement.Position.Latitude);
    pos->set_longitude(e.Measurement.Position.Longitude);
    pos->set_type(train::Position::ANTENNA);
  }

  train::Heading* heading = msg.mutable_heading();
  // The heading is narrowed to float for the message field, so any precision beyond float is lost.
  heading->set_heading(static_cast<float>(e.Measurement.HeadingSpeed.Heading));
  heading->set_reliable(e.IsReliableHeading);
  return msg;
}

util::Result<std::shared_ptr<sender::Handler<EnrichedMeasurement>>> NewGNSSAMQPHandler(
    std::shared_ptr<ztamqp::Connection> connection, const configs::HandlerOptions& handler_options,
    sender::LoggingOptions logging_options, sender::HandlerEnv env) {
  return sender::NewStreamAMQPHandler<EnrichedMeasurement>(
      std::move(connection), handler_options, std::move(logging_options), kAMQPAddress,
      kAMQPSubject, kAMQPTimeToLive,
      [](const std::string&, const EnrichedMeasurement& e) -> std::unique_ptr<google::protobuf::Message> {
        return std::make_unique<train::BasicGNSS>(ToBasicProto(e));
      },
      std::move(env));
}

}  // namespace quarion::streams::gnss
