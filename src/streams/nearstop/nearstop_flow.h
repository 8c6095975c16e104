// NearStopFlow is the near-stop stream task as the start-up runs it: it builds the stream's
// senders and runs RunNearStop until the service-wide cancellation signal.
//
// Senders: one EMS handler ("Nearstop EMS", state-determination records) shared by a throttled
// sender (one report per 60 s at most) and an event sender; one AMQP handler ("AMQP Nearstop":
// the Nearstop message to "pubsub/huva/onrsu/orv/dorvi1/nearstop", subject "nearstop.v1", time
// to live 24 h) behind an event sender. A handler that cannot be built is logged and left out.
//
// The queue (the splitter's near-stop output), the EMS adapter and the AMQP connection belong to
// the start-up and must outlive the call. The call blocks: run it on a thread of its own. When it
// returns the throttled sender is closed and its task has ended.
#pragma once

#include <memory>
#include <stop_token>

#include "configs/configs.h"
#include "emsclient/client.h"
#include "streams/nearstop/measurement.h"
#include "streams/statedetermination/state_stream.h"
#include "util/bounded_queue.h"
#include "ztamqp/connection.h"

namespace quarion::nearstop {

inline constexpr const char* kAMQPAddress = "pubsub/huva/onrsu/orv/dorvi1/nearstop";
inline constexpr const char* kAMQPSubject = "nearstop.v1";
using statedetermination::FlowEnv;
using statedetermination::kAMQPTimeToLive;
using statedetermination::kPeriodicInterval;

void NearStopFlow(std::stop_token stop, const configs::ConnectionConfig& config,
                  util::BoundedQueue<Measurement>& queue, std::shared_ptr<emsclient::Client> ems,
                  std::shared_ptr<ztamqp::Connection> amqp, const FlowEnv& env = {});

}  // namespace quarion::nearstop
