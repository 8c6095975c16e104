/*
 * Wires the near-stop stream into the shared flow builder with its title, start text, logger and
 * AMQP handler factory, and runs RunNearStop as the body over the built senders.
 */
#include "streams/nearstop/nearstop_flow.h"

#include "streams/nearstop/amqp.h"
#include "streams/nearstop/flow.h"
#include "streams/statedetermination/state_stream.h"

namespace quarion::nearstop {

void NearStopFlow(std::stop_token stop, const configs::ConnectionConfig& config,
                  util::BoundedQueue<Measurement>& queue, std::shared_ptr<emsclient::Client> ems,
                  std::shared_ptr<ztamqp::Connection> amqp, const FlowEnv& env) {
  // Without a test clock, the system clock serves both the stream's step times and the records'
  // times.
  const util::Clock& clock = env.clock ? *env.clock : util::SystemClock();
  statedetermination::FlowParts<Measurement> parts{"Nearstop", "Starting NearStopFlow",
                                                   &PackageLogger(), &NewNearStopAMQPHandler};
  statedetermination::RunStateFlow(
      config, std::move(ems), std::move(amqp), clock, env.handler_env, env.periodic_interval, parts,
      [&](const Senders& senders, logging::LogDeduplicator& dedup) {
        RunNearStop(stop, queue, senders, dedup, clock);
      });
}

}  // namespace quarion::nearstop
