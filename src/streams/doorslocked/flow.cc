#include "streams/doorslocked/flow.h"

#include "streams/doorslocked/stream_state.h"

namespace quarion::doorslocked {

namespace {
const logging::DupliSpec kStreamDupliSpec{"", logging::Level::kError, logging::Level::kWarning};
}  // namespace

const logging::Entry& PackageLogger() {
  static const logging::Entry logger = logging::Entry().WithField("sensor", "doorslocked");
  return logger;
}

void RunDoorsLocked(std::stop_token stop, util::BoundedQueue<Measurement>& queue,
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
      logger.Debug("Doorslocked signal is valid");
    } else {
      dedup.Log(logger.WithField("error", "measurement is invalid"), kStreamDupliSpec,
                {"Doorslocked signal is invalid"});
    }
    if (step.significant) logger.Debug("Doorslocked state changed significantly");

    if (senders.periodic) senders.periodic(step.periodic, now);
    if (step.ems_event && senders.ems_event) {
      if (util::Error err = senders.ems_event(*step.ems_event, now)) {
        dedup.Log(logger.WithError(err), kStreamDupliSpec, {"Error sending event message to EMS"});
      }
    }
    if (step.amqp_event && senders.amqp_event) {
      if (util::Error err = senders.amqp_event(*step.amqp_event, now)) {
        dedup.Log(logger.WithError(err), kStreamDupliSpec, {"Error sending event message to AMQP"});
      }
    }
  }
}

}  // namespace quarion::doorslocked
