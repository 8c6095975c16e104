// The CCU client's cost per NMEA sentence: each framed sentence goes through the bundler as a
// connection hands it on (decoding, the joining of a GGA and an RMC of one second with the GSA of
// that cycle, the measurement handed to the queue). The stream is one minute of fixes, each second a
// GGA, a GSA and an RMC, in the two orders receivers use. Reported per sentence: the time and the
// heap allocations.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "alloc_counter.h"
#include "hal/ccutcpclient/bundler.h"
#include "hal/ccutcpclient/nmea/sentence.h"
#include "logging/log_deduplicator.h"
#include "logging/logging.h"

namespace {

using quarion::hal::ccutcpclient::NMEABundler;

// "$" + body + "*" + its checksum in two digits.
std::string Framed(const std::string& body) {
  const std::string checksum = quarion::hal::ccutcpclient::nmea::Checksum(body);
  return "$" + body + "*" + (checksum.size() < 2 ? "0" : "") + checksum;
}

// One minute of a train moving north-east at about 60 km/h; GGA first or RMC first.
std::vector<std::string> Stream(bool gga_first) {
  std::vector<std::string> out;
  for (int s = 0; s < 60; ++s) {
    char time[16], lat[16], lon[16];
    std::snprintf(time, sizeof time, "1050%02d.00", s);
    std::snprintf(lat, sizeof lat, "5205.%04d", 1234 + s * 9);
    std::snprintf(lon, sizeof lon, "00507.%04d", 5678 + s * 15);
    const std::string gga = Framed(std::string("GPGGA,") + time + "," + lat + ",N," + lon +
                                   ",E,1,09,0.9,12.5,M,47.0,M,,");
    const std::string gsa = Framed("GPGSA,A,3,01,02,03,04,05,06,07,08,09,,,,1.6,0.9,1.4");
    const std::string rmc = Framed(std::string("GPRMC,") + time + ",A," + lat + ",N," + lon +
                                   ",E,32.4,54.7,141226,,,A");
    if (gga_first) {
      out.insert(out.end(), {gga, gsa, rmc});
    } else {
      out.insert(out.end(), {rmc, gsa, gga});
    }
  }
  return out;
}

void BM_BundlerPath(benchmark::State& state) {
  quarion::logging::SetLevelForTesting(quarion::logging::Level::kInfo, true);
  const std::vector<std::string> sentences = Stream(state.range(0) == 1);
  quarion::logging::LogDeduplicator dedup;
  int64_t measurements = 0;
  NMEABundler bundler("GNSS1", "2401", quarion::logging::Entry().WithField("antenna", "GNSS1"), dedup,
                      [&](quarion::streams::gnss::Measurement m) {
                        benchmark::DoNotOptimize(m);
                        ++measurements;
                        return true;
                      });
  size_t i = 0;
  int64_t handled = 0;
  // Warm up: the first cycle fills the bundler's buffers.
  for (const auto& s : sentences) bundler.Handle(s);
  bench::StartCountingAllocations();
  for (auto _ : state) {
    benchmark::DoNotOptimize(bundler.Handle(sentences[i]));
    if (++i == sentences.size()) i = 0;
    ++handled;
  }
  const uint64_t allocations = bench::StopCountingAllocations();
  state.SetItemsProcessed(handled);
  state.counters["allocs_per_sentence"] = static_cast<double>(allocations) / static_cast<double>(handled);
  state.counters["measurements_per_sentence"] =
      static_cast<double>(measurements) / static_cast<double>(handled + static_cast<int64_t>(sentences.size()));
}
BENCHMARK(BM_BundlerPath)->ArgName("gga_first")->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
