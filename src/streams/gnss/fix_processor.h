// FixProcessor does, for every GNSS fix, what the GNSS stream does with it: record the gauges,
// check the antenna position, hand the raw fix to the REST sender, compute the vehicle's centre
// from the preferred antenna's offsets (when both are non-zero; for the fixes of either antenna),
// decide whether the heading is reliable (with the latest near-stop state) and send the enriched
// fix through the AMQP sender, logging a failed send through its deduplicator.
// The senders are handed in as functions so the processor does not depend on the transports; an
// absent sender is skipped. Owned and used by the one stream task; not thread-safe.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "logging/log_deduplicator.h"
#include "logging/logging.h"
#include "streams/gnss/enriched_measurement.h"
#include "streams/gnss/preferred_antenna.h"
#include "streams/gnss/rules.h"
#include "util/clock.h"
#include "util/error.h"

namespace quarion::streams::gnss {

struct Senders {
  // Sends the enriched fix at once with the send time; returns the send's error.
  std::function<util::Error(const EnrichedMeasurement&, util::TimePoint)> amqp;
  // Hands the raw fix with the send time to the throttled REST sender.
  std::function<void(const Measurement&, util::TimePoint)> rest;
};

// The package logger of the stream: fields "sensor" = "gnss", "device" = "ccu".
const logging::Entry& StreamLogger();

class FixProcessor {
 public:
  // The clock gives the send time of each fix and the reliable-heading selector's time. `dedup`
  // is the stream's deduplicator, shared with its REST handler; absent: one of its own.
  FixProcessor(PreferredAntenna preferred, Senders senders, const util::Clock& clock = util::SystemClock(),
               std::shared_ptr<logging::LogDeduplicator> dedup = nullptr);

  // The latest near-stop state: its Stopped value when the measurement is valid, else nullopt.
  void OnNearStop(std::optional<bool> stopped_if_valid) { near_stop_ = stopped_if_valid; }

  // Handles one fix; returns the enriched fix as it was sent.
  EnrichedMeasurement OnFix(const Measurement& m);

 private:
  const PreferredAntenna preferred_;
  const Senders senders_;
  const util::Clock& clock_;
  ReliableHeadingSelector selector_;
  std::optional<bool> near_stop_;  // none received yet counts as not valid
  const std::shared_ptr<logging::LogDeduplicator> dedup_;  // never null
};

}  // namespace quarion::streams::gnss
