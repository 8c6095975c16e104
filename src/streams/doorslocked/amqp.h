// The doors-locked stream's AMQP side: the conversion of a report into the Doorslocked message and
// the AMQP handler that publishes it. Thread-safe as sender::Handler; the connection belongs to
// the start-up.
#pragma once

#include <memory>
#include <string>

#include "configs/configs.h"
#include "quarion/train/doorslocked.pb.h"
#include "sender/handler.h"
#include "sender/options.h"
#include "streams/doorslocked/measurement.h"
#include "util/result.h"
#include "ztamqp/connection.h"

namespace quarion::doorslocked {

// The message of `report` (both sides as far as known), or null when it holds neither side.
std::unique_ptr<orv::quarion::train::Doorslocked> ConvertForAMQP(const std::string& destination,
                                                                 const Measurements& report);

// The handler that sends the Doorslocked message to "pubsub/huva/onrsu/orv/dorvi1/doorslocked"
// with subject "doorslocked.v1", priority 4 and a time to live of 24 h. No connection:
// "connection cannot be nil".
util::Result<std::shared_ptr<sender::Handler<Measurements>>> NewDoorsLockedAMQPHandler(
    std::shared_ptr<ztamqp::Connection> connection, const configs::HandlerOptions& handler_options,
    sender::LoggingOptions logging_options, sender::HandlerEnv env = {});

}  // namespace quarion::doorslocked
