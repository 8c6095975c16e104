// NMEABundler joins the sentences of one GNSS fix into one measurement: it keeps the latest RMC
// and GSA sentence, and a GGA completes the bundle: GGA + RMC (+ GSA) become one Measurement that
// is handed to the sink (the GNSS queue), after which the stored sentences are cleared. A GGA
// without an RMC since the previous GGA produces nothing. Unsupported, malformed and invalid
// sentences are logged and dropped; nothing of a bad sentence reaches the queue.
// One bundler per connection, used by that connection's task only; not thread-safe.
#pragma once

#include <functional>
#include <string>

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
  bool CompleteBundle();
  void Clear();

  const std::string antenna_;
  const std::string rsu_;
  const logging::Entry logger_;
  logging::LogDeduplicator& dedup_;
  const Sink sink_;
  const util::Clock& clock_;

  // The texts of the latest sentences of the current fix; empty means none.
  std::string rmc_;
  std::string gsa_;
  std::string gga_;
};

// Repeated failures: first at error level, repeats at warning level.
const logging::DupliSpec& FailSpec();

}  // namespace quarion::hal::ccutcpclient
