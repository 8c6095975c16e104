// NMEABundler joins the sentences of one GNSS fix into one measurement: the GGA (position) and the
// RMC (time, speed, course) of the same UTC time of day, with the GSA received in that cycle. The
// measurement is made when the later of the two arrives, so receivers that send GGA before RMC and
// those that send RMC before GGA are both served, and it is handed to the sink (the GNSS queue).
// Sentences of different seconds are never joined: a GGA or RMC whose partner of the same second
// does not come next is dropped with a debug record, together with a GSA received before it; a GSA
// received after it stays for the cycle that follows. So a measurement carries the latest GSA of
// its own cycle, and none when that GSA was lost. A sentence without a time of day has no
// partner. Unsupported, malformed and invalid sentences are logged and dropped; nothing of a bad
// sentence reaches the queue.
// One bundler per connection, used by that connection's task only; not thread-safe.
#pragma once

#include <functional>
#include <string>

#include "hal/ccutcpclient/nmea/nmea.h"
#include "logging/log_deduplicator.h"
#include "logging/logging.h"
#include "streams/gnss/measurement.h"
#include "util/clock.h"

namespace quarion::hal::ccutcpclient {

class NMEABundler {
 public:
  // Puts a measurement on the queue, waiting while it is full; false when the task is stopping.
  using Sink = std::function<bool(streams::gnss::Measurement)>;

  // `logger` is the antenna task's logger, `dedup` its deduplicator (both outlive the bundler).
  NMEABundler(std::string antenna, std::string rsu, logging::Entry logger, logging::LogDeduplicator& dedup,
              Sink sink, const util::Clock& clock = util::SystemClock());

  // Handles one framed sentence. False only when the sink gave up.
  bool Handle(const std::string& sentence);

 private:
  bool OnGGA(const nmea::GGA& gga, const std::string& sentence);
  bool OnRMC(const nmea::RMC& rmc, const std::string& sentence);
  // Before a GGA or RMC waits for its partner: logs and forgets the GGA or RMC that waited before
  // it and a GSA received before that one.
  void DropPending();
  // Makes the measurement of the waiting GGA and RMC; the cycle ends whatever the outcome.
  bool Complete();
  void Clear();

  const std::string antenna_;
  const std::string rsu_;
  const logging::Entry logger_;
  logging::LogDeduplicator& dedup_;
  const Sink sink_;
  const util::Clock& clock_;

  // The current cycle: at most one of a GGA and an RMC waits for its partner. The sentence texts
  // are kept for the log records.
  bool has_gga_ = false;
  nmea::Time gga_time_;
  nmea::Position position_;
  std::string gga_text_;

  bool has_rmc_ = false;
  nmea::Time rmc_time_;
  nmea::NMEAHeadingSpeed heading_speed_;
  util::Error rmc_err_;
  std::string rmc_text_;

  bool has_gsa_ = false;
  nmea::DOP dop_;
  // The stored GSA arrived while the waiting GGA or RMC waited.
  bool gsa_since_pending_ = false;
};

// Repeated failures: first at error level, repeats at warning level.
const logging::DupliSpec& FailSpec();

}  // namespace quarion::hal::ccutcpclient
