// The near-stop stream's AMQP side: the conversion of a measurement into the Nearstop message and
// the AMQP handler that publishes it. Thread-safe as sender::Handler; the connection belongs to
// the start-up.
#pragma once

#include <memory>
#include <string>

#include "configs/configs.h"
#include "quarion/train/nearstop.pb.h"
#include "sender/handler.h"
#include "sender/options.h"
#include "streams/nearstop/measurement.h"
#include "util/result.h"
#include "ztamqp/connection.h"

namespace quarion::nearstop {

// The message of `m`.
std::unique_ptr<orv::quarion::train::Nearstop> ConvertForAMQP(const std::string& destination,
                                                              const Measurement& m);

// The handler that sends the Nearstop message to "pubsub/huva/onrsu/orv/dorvi1/nearstop" with
// subject "nearstop.v1", priority 4 and a time to live of 24 h. No connection:
// "connection cannot be nil".
util::Result<std::shared_ptr<sender::Handler<Measurement>>> NewNearStopAMQPHandler(
    std::shared_ptr<ztamqp::Connection> connection, const configs::HandlerOptions& handler_options,
    sender::LoggingOptions logging_options, sender::HandlerEnv env = {});

}  // namespace quarion::nearstop
