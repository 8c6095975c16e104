// The GNSS stream's AMQP side: the BasicGNSS message of an enriched fix and the AMQP handler that
// publishes it. Pure conversions; the handler is as thread-safe as sender::Handler. The connection
// belongs to the start-up.
#pragma once

#include <memory>

#include "configs/configs.h"
#include "quarion/train/gnss.pb.h"
#include "sender/handler.h"
#include "sender/options.h"
#include "streams/gnss/enriched_measurement.h"
#include "util/duration.h"
#include "util/result.h"
#include "ztamqp/connection.h"

namespace quarion::streams::gnss {

inline constexpr const char* kAMQPAddress = "pubsub/huva/onrsu/orv/gnss/basic";
inline constexpr const char* kAMQPSubject = "gnss.v1";
inline constexpr util::Duration kAMQPTimeToLive = std::chrono::seconds(30);

// Antenna -> ANTENNA, Center -> CENTER, anything else UNSPECIFIED.
orv::quarion::train::Position::Type ToProtoPositionType(PositionType t);

// Timestamp = the time of measurement; position = the centre (type CENTER) when one was computed,
// else the fix's own latitude and longitude (type ANTENNA); heading (as float) with its
// reliability.
orv::quarion::train::BasicGNSS ToBasicProto(const EnrichedMeasurement& e);

// The handler that publishes the BasicGNSS message to kAMQPAddress with
// subject "gnss.v1", priority 4 and a time to live of 30 s, whatever the address. No connection:
// "connection cannot be nil".
util::Result<std::shared_ptr<sender::Handler<EnrichedMeasurement>>> NewGNSSAMQPHandler(
    std::shared_ptr<ztamqp::Connection> connection, const configs::HandlerOptions& handler_options,
    sender::LoggingOptions logging_options, sender::HandlerEnv env = {});

}  // namespace quarion::streams::gnss
