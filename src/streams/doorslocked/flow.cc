/*
 * Holds the stream's package logger and its loop, which feeds every queued measurement through one
 * StreamState.
 */
#include "streams/doorslocked/flow.h"

#include "streams/doorslocked/stream_state.h"

namespace quarion::doorslocked {

const logging::Entry& PackageLogger() {
  static const logging::Entry logger = logging::Entry().WithField("sensor", "doorslocked");
  return logger;
}

void RunDoorsLocked(std::stop_token stop, util::BoundedQueue<Measurement>& queue,
                    const Senders& senders, logging::LogDeduplicator& dedup,
                    const util::Clock& clock) {
  // The state lives on this call's stack, so both sides start unknown on each run and are dropped
  // when RunStateStream returns.
  StreamState state;
  statedetermination::RunStateStream(
      stop, queue, [&state](const Measurement& m) { return state.Update(m); }, senders, dedup,
      clock, PackageLogger(), "Doorslocked");
}

}  // namespace quarion::doorslocked
