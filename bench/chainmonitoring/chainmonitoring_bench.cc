// Costs of recording and flushing chain-monitoring metrics.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>

#include "chainmonitoring/chain_monitoring.h"

namespace quarion::chainmonitoring {
namespace {

using namespace std::chrono_literals;

// A clock that moves 10 ms on at every read, so a 60 s window holds a steady few thousand samples
// and every append drops an expired one, as in a long-running service.
class SteppingClock final : public util::Clock {
 public:
  util::TimePoint Now() const override {
    return util::TimePoint(10ms * ticks_.fetch_add(1, std::memory_order_relaxed));
  }

 private:
  mutable std::atomic<int64_t> ticks_{0};
};

void BM_HistogramAppend(benchmark::State& state) {
  auto clock = std::make_shared<SteppingClock>();
  auto h =
      Histogram::New("quarion", "FromRS_DIO2_v1_statedetermination_PUT_2xx", 60s, clock).value();
  h->WithUnit(Unit::kMillisecond);
  for (int i = 0; i < 10000; ++i) h->Append(i % 50);  // fill the window first
  double v = 0;
  for (auto _ : state) {
    h->Append(v);
    v = v < 50 ? v + 1 : 0;
  }
  state.counters["held"] = static_cast<double>(h->GetHeldCount());
}
BENCHMARK(BM_HistogramAppend);

void BM_RegistryRateIncrement(benchmark::State& state) {
  auto cm = ChainMonitoring::New();
  configs::ChainMonitoringConfig config;
  config.service = "quarion";
  cm->WithConfig(config);
  for (int i = 0; i < 50; ++i) cm->Gauge("Metric" + std::to_string(i), "Value");
  for (auto _ : state) {
    // What a sender handler does for every send: find its counter, count one. The title sorts
    // after the 50 gauges, so the lookup passes all of them.
    if (auto r = cm->Rate("StateDeterminationSender", "send_ok")) r->Increment();
  }
}
BENCHMARK(BM_RegistryRateIncrement);

class ScratchDir {
 public:
  ScratchDir() {
    std::string tmpl = "/tmp/chainmon_bench_XXXXXX";
    if (mkdtemp(tmpl.data()) != nullptr) path = tmpl;
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::string path;
};

// One flush of 50 metrics: 30 gauges, 10 rates, 5 timestamps and 5 histograms of 100 samples.
void BM_Flush50Metrics(benchmark::State& state) {
  ScratchDir spool;
  ScratchDir tmp;
  setenv("TMPDIR", tmp.path.c_str(), 1);
  auto clock = std::make_shared<util::FakeClock>(util::TimePoint(1699610745s));
  auto cm = ChainMonitoring::New(clock);
  configs::ChainMonitoringConfig config;
  config.service = "quarion";
  config.spool_directory = spool.path;
  cm->WithConfig(config);
  for (int i = 0; i < 30; ++i)
    cm->Gauge("FromRS_GNSS" + std::to_string(i), "Latitude")->SetValue(52.0907 + i);
  for (int i = 0; i < 10; ++i)
    cm->Rate("Sender" + std::to_string(i), "send_ok")->IncrementBy(1000 + i);
  for (int i = 0; i < 5; ++i)
    cm->Timestamp("FromRS_GNSS" + std::to_string(i), "TimeOfMeasurement")->SetValue(clock->Now());
  for (int i = 0; i < 5; ++i) {
    auto h = cm->Histogram("FromRS_DIO2_" + std::to_string(i) + "_PUT_2xx");
    h->WithUnit(Unit::kMillisecond);
    for (int s = 0; s < 100; ++s) h->Append(s % 17);
  }
  for (auto _ : state) {
    if (auto err = cm->Flush()) {
      state.SkipWithError(err.Text().c_str());
      break;
    }
  }
  unsetenv("TMPDIR");
}
BENCHMARK(BM_Flush50Metrics);

}  // namespace
}  // namespace quarion::chainmonitoring
