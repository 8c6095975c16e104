#include "streams/nearstop/flow.h"

namespace quarion::nearstop {

namespace {
const logging::DupliSpec kStreamDupliSpec{"", logging::Level::kError, logging::Level::kWarning};
}  // namespace

Step StreamState::Update(const Measurement& m) {
  Step step;
  step.valid = m.IsValid();
  step.significant = !previous_ || previous_->HasSignificantChange(m);
  step.periodic = step.valid;
  step.ems_event = step.valid && step.significant;
  step.amqp_event = step.significant;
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
  while (true) {
    std::optional<Measurement> next = queue.Pop(stop);
    if (!next) return;
    const Measurement& m = *next;
    logging::Entry logger = PackageLogger().WithField("measurement", m.String());
    util::TimePoint now = clock.Now();

    Step step = state.Update(m);
    if (step.valid) {
      logger.Debug("Nearstop signal is valid");
    } else {
      dedup.Log(logger.WithField("error", "measurement is invalid"), kStreamDupliSpec,
                {"Nearstop signal is invalid"});
    }
    if (step.significant) logger.Debug("Nearstop state changed significantly");

    if (step.periodic && senders.periodic) senders.periodic(m, now);
    if (step.ems_event && senders.ems_event) {
      if (util::Error err = senders.ems_event(m, now)) {
        dedup.Log(logger.WithError(err), kStreamDupliSpec, {"Error sending event message to EMS"});
      }
    }
    if (step.amqp_event && senders.amqp_event) {
      if (util::Error err = senders.amqp_event(m, now)) {
        dedup.Log(logger.WithError(err), kStreamDupliSpec, {"Error sending event message to AMQP"});
      }
    }
  }
}

}  // namespace quarion::nearstop
