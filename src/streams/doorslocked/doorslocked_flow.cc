/*
 * Wires the doors-locked stream to its transports. It describes the stream's parts for the
 * state-determination runner, which builds the senders and calls RunDoorsLocked with them and its
 * deduplicator.
 */
#include "streams/doorslocked/doorslocked_flow.h"

#include "streams/doorslocked/amqp.h"
#include "streams/doorslocked/flow.h"
#include "streams/statedetermination/state_stream.h"

namespace quarion::doorslocked {

void DoorsLockedFlow(std::stop_token stop, const configs::ConnectionConfig& config,
                     util::BoundedQueue<Measurement>& queue,
                     std::shared_ptr<emsclient::Client> ems,
                     std::shared_ptr<ztamqp::Connection> amqp, const FlowEnv& env) {
  const util::Clock& clock = env.clock ? *env.clock : util::SystemClock();
  statedetermination::FlowParts<Measurements> parts{"Doorslocked", "Starting DoorsLockedFlow",
                                                    &PackageLogger(), &NewDoorsLockedAMQPHandler};
  statedetermination::RunStateFlow(
      config, std::move(ems), std::move(amqp), clock, env.handler_env, env.periodic_interval, parts,
      [&](const Senders& senders, logging::LogDeduplicator& dedup) {
        // The lambda captures stop, queue and clock by reference; it runs inside RunStateFlow, so
        // they stay valid for the whole run.
        RunDoorsLocked(stop, queue, senders, dedup, clock);
      });
}

}  // namespace quarion::doorslocked
