// Feeds arbitrary bytes to the CCU client's reading path as if a CCU had sent them: the framer cuts
// them into sentences, the bundler decodes and joins them into measurements, and every entry point
// of the decoder is asked about each sentence. The first two bytes choose the clock's year (the
// century of RMC dates comes from it). Every outcome must be an error value or a measurement that
// makes sense; a crash, a sanitizer report, a leak or a broken rule below is a finding.
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "hal/ccutcpclient/bundler.h"
#include "hal/ccutcpclient/framer.h"
#include "hal/ccutcpclient/nmea/nmea.h"
#include "logging/log_deduplicator.h"
#include "logging/logging.h"
#include "util/clock.h"

namespace {

using namespace quarion;
using namespace quarion::hal::ccutcpclient;

void Check(bool ok, const char* rule, const std::string& detail) {
  if (ok) return;
  std::fprintf(stderr, "broken rule: %s: %s\n", rule, detail.c_str());
  std::abort();
}

// The decoder's entry points agree with each other on one sentence.
void CheckEntryPoints(const std::string& s, const util::Clock& clock) {
  auto type = nmea::GetType(s);
  auto gga = nmea::ParseGGA(s);
  auto gsa = nmea::ParseGSA(s);
  auto [hs, rmc_err] = nmea::ParseRMC(s, clock);
  if (!type.ok()) {
    const std::string& why = type.error().Text();
    Check(!gga.ok() && gga.error().Text() == why, "ParseGGA fails as GetType", s);
    Check(!gsa.ok() && gsa.error().Text() == why, "ParseGSA fails as GetType", s);
    Check(rmc_err && rmc_err.Text() == why, "ParseRMC fails as GetType", s);
    return;
  }
  Check(*type == "GGA" || *type == "GSA" || *type == "RMC", "a known type", s);
  Check(gga.ok() == (*type == "GGA"), "ParseGGA succeeds for a GGA only", s);
  Check(gsa.ok() == (*type == "GSA"), "ParseGSA succeeds for a GSA only", s);
  if (gga.ok()) {
    Check(std::fabs(gga->Latitude) <= 90 && std::fabs(gga->Longitude) <= 180, "position in range", s);
  }
  if (*type != "RMC") Check(static_cast<bool>(rmc_err), "ParseRMC fails for another type", s);
}

// Seconds since midnight of a "hh:mm:ssZ" text.
int SecondsOfDay(const std::string& zulu) {
  return std::atoi(zulu.substr(0, 2).c_str()) * 3600 + std::atoi(zulu.substr(3, 2).c_str()) * 60 +
         std::atoi(zulu.substr(6, 2).c_str());
}

// A measurement joins the position and the time of one second.
bool Consistent(const streams::gnss::Measurement& m) {
  using namespace std::chrono;
  if (m.Antenna != "GNSS1" || m.RSU != "2401") return false;
  if (m.Position.Time.size() != 9 || m.Position.Time[8] != 'Z') return false;
  if (std::fabs(m.Position.Latitude) > 90 || std::fabs(m.Position.Longitude) > 180) return false;
  if (!std::isfinite(m.HeadingSpeed.Speed) || !std::isfinite(m.HeadingSpeed.Heading)) return false;
  const auto t = floor<seconds>(m.HeadingSpeed.TimeOfMeasurement);
  const int rmc = static_cast<int>((t - floor<days>(t)).count());
  const int gga = SecondsOfDay(m.Position.Time);
  // The RMC's fraction may round up into the next second (59.9996 s); the GGA's is dropped.
  return rmc == gga || rmc == (gga + 1) % 86400;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    // The records of failures are built (the paths are exercised) and thrown away.
    logging::SetOutputForTesting([](std::string_view) {});
    logging::SetLevelForTesting(logging::Level::kInfo, true);
    return true;
  }();
  (void)quiet;
  if (size < 2) return 0;
  // A clock year that a point in time can hold: 1678 to 2261.
  const int year = 1678 + (data[0] | (data[1] << 8)) % 584;
  util::FakeClock clock(std::chrono::sys_days{std::chrono::year{year} / 6 / 15});
  data += 2;
  size -= 2;

  logging::LogDeduplicator dedup;
  std::string bad;
  NMEABundler bundler("GNSS1", "2401", logging::Entry(), dedup,
                      [&](streams::gnss::Measurement m) {
                        if (!Consistent(m)) bad = streams::gnss::ToString(m);
                        return true;
                      },
                      clock);
  SentenceFramer framer;
  for (size_t i = 0; i < size; ++i) {
    if (framer.Feed(static_cast<char>(data[i])) != SentenceFramer::Outcome::kSentence) continue;
    const std::string sentence = framer.Text();
    Check(sentence.size() <= SentenceFramer::kMaxTextLength + 2, "framed text bounded", sentence);
    CheckEntryPoints(sentence, clock);
    Check(bundler.Handle(sentence), "the bundler goes on", sentence);
    Check(bad.empty(), "a measurement joins one second", bad);
  }
  return 0;
}
