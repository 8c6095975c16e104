/*
 * Processes each GNSS fix in a fixed order: gauges, antenna-position check, REST hand-off of the
 * raw fix, an optional centre position, heading reliability, then the AMQP send of the enriched
 * fix. Both senders get the same send time, read once from the injected clock. The heading
 * selector reads, at each fix, the near-stop state last set by OnNearStop.
 */
#include "streams/gnss/fix_processor.h"

#include "streams/gnss/gauges.h"

namespace quarion::streams::gnss {

const logging::Entry& StreamLogger() {
  static const logging::Entry log = logging::Entry().WithField("sensor", "gnss").WithField("device", "ccu");
  return log;
}

FixProcessor::FixProcessor(PreferredAntenna preferred, Senders senders, const util::Clock& clock,
                           std::shared_ptr<logging::LogDeduplicator> dedup)
    : preferred_(std::move(preferred)), senders_(std::move(senders)), clock_(clock), selector_(clock),
      dedup_(dedup ? std::move(dedup) : std::make_shared<logging::LogDeduplicator>()) {}

EnrichedMeasurement FixProcessor::OnFix(const Measurement& m) {
  RecordGauges(m);
  EnrichedMeasurement e;
  e.Measurement = m;
  e.PositionValidationResult = ValidateAntennaPosition(m);
  e.IsPreferredAntenna = m.Antenna == preferred_.Name;

  const util::TimePoint send_time = clock_.Now();
  if (senders_.rest) senders_.rest(m, send_time);

  // Both offsets must be non-zero: an offset of 0 on either axis leaves CalculatedPosition empty,
  // so the message falls back to the antenna position.
  if (preferred_.OffsetX != 0 && preferred_.OffsetY != 0) {
    auto [lat, lon] = CalculateCenterPosition(preferred_.OffsetX, preferred_.OffsetY, "cab1", m.Position.Latitude,
                                              m.Position.Longitude, m.HeadingSpeed.Heading);
    e.CalculatedPosition = CalculatedPosition{lat, lon, m.Position.Time, PositionType::kCenter};
    logging::Logger().Debugf("Center Position Calculated %s", m.Position.Time.c_str());
  }

  // A failed antenna-position check makes the heading unreliable without asking the selector, so
  // ReliableHeadingFailureReason stays empty in that case.
  e.IsReliableHeading = e.PositionValidationResult.IsReliable;
  if (e.IsReliableHeading) {
    auto [reliable, reason] = selector_.Select(near_stop_, m);
    e.IsReliableHeading = reliable;
    e.ReliableHeadingFailureReason = reason;
  }

  if (logging::Entry::Enabled(logging::Level::kTrace)) {
    StreamLogger().Tracef("gnss measurement: %s", ToString(e).c_str());
  }
  if (senders_.amqp) {
    if (util::Error err = senders_.amqp(e, send_time)) {
      static const logging::DupliSpec kFail{"fail", logging::Level::kError, logging::Level::kWarning};
      dedup_->Log(StreamLogger().WithField("measurement", ToString(e)).WithError(err), kFail,
                 {"Failed to send GNSSDATA to AMQP."});
    }
  }
  return e;
}

}  // namespace quarion::streams::gnss
