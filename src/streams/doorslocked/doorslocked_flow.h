// DoorsLockedFlow is the doors-locked stream task as the start-up runs it: it builds the stream's
// senders and runs RunDoorsLocked until the service-wide cancellation signal.
//
// Senders: one EMS handler ("Doorslocked EMS", state-determination records) shared by a throttled
// sender (one report per 60 s at most) and an event sender; one AMQP handler ("AMQP Doorslocked":
// the Doorslocked message to "pubsub/huva/onrsu/orv/dorvi1/doorslocked", subject
// "doorslocked.v1", time to live 24 h) behind an event sender. A handler that cannot be built (no
// EMS adapter, no AMQP connection) is logged and left out; the stream runs on without it.
//
// The queue, the EMS adapter and the AMQP connection belong to the start-up and must outlive the
// call. The call blocks: run it on a thread of its own. When it returns the throttled sender is
// closed and its task has ended.
#pragma once

#include <memory>
#include <stop_token>

#include "configs/configs.h"
#include "emsclient/client.h"
#include "streams/doorslocked/measurement.h"
#include "streams/statedetermination/state_stream.h"
#include "util/bounded_queue.h"
#include "ztamqp/connection.h"

namespace quarion::doorslocked {

inline constexpr const char* kAMQPAddress = "pubsub/huva/onrsu/orv/dorvi1/doorslocked";
inline constexpr const char* kAMQPSubject = "doorslocked.v1";
using statedetermination::FlowEnv;
using statedetermination::kAMQPTimeToLive;
using statedetermination::kPeriodicInterval;

void DoorsLockedFlow(std::stop_token stop, const configs::ConnectionConfig& config,
                     util::BoundedQueue<Measurement>& queue,
                     std::shared_ptr<emsclient::Client> ems,
                     std::shared_ptr<ztamqp::Connection> amqp, const FlowEnv& env = {});

}  // namespace quarion::doorslocked
