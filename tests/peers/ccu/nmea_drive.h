// NmeaDrive: a recorded (or generated) GNSS drive for the CCU stand-in to replay as if it were
// live. The drive is NMEA 0183 text, one sentence per line; it is cut into epochs, the sentences of
// one fix: a sentence that carries a time of day other than the current epoch's starts the next
// epoch, and sentences without a time join the epoch they follow. Stamped() gives an epoch's bytes
// with every time of day and date replaced by the moment of sending, and every checksum written
// anew, so the receiver sees fresh fixes whatever the recording's date.
//
// A value type: immutable after Parse, safe to share between threads.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace quarion::testpeers {

class NmeaDrive {
 public:
  // Reads `text`: lines that begin with "$" are sentences ("$" body "*" checksum, the checksum
  // right); blank lines and lines that begin with "#" are skipped. Nothing when a line is anything
  // else or no sentence is found, with the line and the reason in `error`.
  static std::optional<NmeaDrive> Parse(const std::string& text, std::string* error);

  // The number of epochs (at least one).
  size_t size() const { return epochs_.size(); }

  // The sentences of epoch `i` (i < size()), each ending "\r\n": the time of day of GGA, RMC,
  // GLL, GNS and ZDA sentences set to `at` (UTC, with as many fraction digits as recorded), the
  // date of RMC and ZDA sentences to its date; every checksum recomputed.
  std::string Stamped(size_t i, std::chrono::system_clock::time_point at) const;

 private:
  std::vector<std::vector<std::string>> epochs_;  // sentence bodies, between "$" and "*"
};

}  // namespace quarion::testpeers
