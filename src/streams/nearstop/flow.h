// The near-stop stream: one task that reads its copy of the near-stop measurements (from the
// splitter) until the service-wide cancellation signal and reports them like the doors-locked
// stream: a periodic EMS report of the latest valid state, an EMS event when the valid state
// changes, and an AMQP event on every change.
//
// RunNearStop is the loop over the senders as plain functions; NearStopFlow (nearstop_flow.h)
// builds the real ones.
#pragma once

#include <optional>
#include <stop_token>

#include "logging/log_deduplicator.h"
#include "logging/logging.h"
#include "streams/nearstop/measurement.h"
#include "streams/statedetermination/state_stream.h"
#include "util/bounded_queue.h"
#include "util/clock.h"

namespace quarion::nearstop {

// The stream's outlets; each gets the measurement itself.
using Senders = statedetermination::Senders<Measurement>;

// What one measurement asks of the senders, each report being the measurement itself:
// significant when there was no previous measurement or the stopped value changed; periodic when
// valid; ems_event when valid and significant; amqp_event when significant, valid or not.
using Step = statedetermination::Step<Measurement>;

// The stream's memory: the previous measurement, valid or not. Belongs to the stream's task.
class StreamState {
 public:
  Step Update(const Measurement& m);
  const std::optional<Measurement>& previous() const { return previous_; }

 private:
  std::optional<Measurement> previous_;
};

// The package logger (field "sensor" = "nearstop").
const logging::Entry& PackageLogger();

// Reads `queue` until `stop` is requested and hands each measurement to `senders`.
void RunNearStop(std::stop_token stop, util::BoundedQueue<Measurement>& queue,
                 const Senders& senders, logging::LogDeduplicator& dedup,
                 const util::Clock& clock = util::SystemClock());

}  // namespace quarion::nearstop
