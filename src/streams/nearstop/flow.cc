/*
 * Turns each near-stop measurement into a Step through StreamState, which remembers only the
 * previous measurement, and runs the shared state-stream loop with it.
 */
#include "streams/nearstop/flow.h"

namespace quarion::nearstop {

Step StreamState::Update(const Measurement& m) {
  Step step;
  step.valid = m.IsValid();
  step.significant = !previous_ || previous_->HasSignificantChange(m);
  if (step.valid) step.periodic = m;
  if (step.valid && step.significant) step.ems_event = m;
  if (step.significant) step.amqp_event = m;
  // Kept even when invalid: after a valid stopped=true, an invalid stopped=false gives only an
  // AMQP event, and a following valid stopped=false gives only the periodic report.
  previous_ = m;
  return step;
}

const logging::Entry& PackageLogger() {
  static const logging::Entry logger = logging::Entry().WithField("sensor", "nearstop");
  return logger;
}

void RunNearStop(std::stop_token stop, util::BoundedQueue<Measurement>& queue,
                 const Senders& senders, logging::LogDeduplicator& dedup,
                 const util::Clock& clock) {
  StreamState state;
  statedetermination::RunStateStream(
      stop, queue, [&state](const Measurement& m) { return state.Update(m); }, senders, dedup,
      clock, PackageLogger(), "Nearstop");
}

}  // namespace quarion::nearstop
