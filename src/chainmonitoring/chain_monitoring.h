// ChainMonitoring: the service's monitoring client. One process-wide registry, reached through
// Get(), keeps every named metric that a part of the service records (gauges, rates, strings,
// states, timestamps, histograms, stats), and a flush task rewrites two Check_MK spool files in
// the spool directory every flush interval:
//
//   <spool dir>/<name>.txt        "<<<zt_generic_metrics>>>", then the lines of every metric
//   <spool dir>/<name>_stats.txt  "<<<stats>>>", "FORMAT=MLF1", then one line per Stats
//
// where <name> is the spool file name, or the service name in lower case. Metrics are kept
// sorted by title; a metric writes nothing before its first value.
//
// Use from the entry point: SetLogger, then Get()->WithConfig(metrics section).Start(stop, wg);
// at shutdown Destroy(). Every other part calls Get()->Gauge(...) etc. and records into the
// metric it gets (or skips recording when it gets none).
//
// Ownership: the registry and each metric are held by shared_ptr. Get() hands out a reference to
// the current instance; Destroy() only drops the package's own reference, so callers that still
// hold the registry or a metric keep recording safely into the old one (nothing writes it any
// more). The flush task holds its registry until it ends.
//
// Thread-safety: everything may be called from any thread at any time. `instanceLock` guards the
// package's instance; in a registry, the configuration has its own lock, `metricsLock` guards the
// metrics list and `statsLock` the stats list; each metric has its own lock. Lock order: list
// lock, then metric lock; nothing takes them the other way round.
#pragma once

#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "chainmonitoring/histogram.h"
#include "chainmonitoring/metric.h"
#include "chainmonitoring/package.h"
#include "chainmonitoring/stats.h"
#include "configs/configs.h"
#include "util/clock.h"
#include "util/duration.h"
#include "util/error.h"
#include "util/wait_group.h"

namespace quarion::chainmonitoring {

inline constexpr std::string_view kDefaultSpoolDirectory = "/var/lib/check_mk_agent/spool";
inline constexpr util::Duration kDefaultFlushInterval = std::chrono::seconds(5);
inline constexpr util::Duration kDefaultAggregationInterval = std::chrono::seconds(60);

class ChainMonitoring : public std::enable_shared_from_this<ChainMonitoring> {
 public:
  // A new, unconfigured, empty registry that is not the process-wide one (tests and tools). It
  // takes the time for samples, events and stats time stamps from `clock` (null: the wall clock).
  static std::shared_ptr<ChainMonitoring> New(std::shared_ptr<const util::Clock> clock = nullptr);

  // Applies the metrics section once; a later call, once configured, changes nothing. An invalid
  // or empty service name is logged (Error "Cannot set Chain Monitoring service name") and leaves
  // the registry unconfigured. A missing spool directory, an invalid spool file name and
  // intervals of zero or less keep their defaults (each logged at Debug). Returns this registry.
  ChainMonitoring& WithConfig(const configs::ChainMonitoringConfig& config);

  // Starts the flush task, a thread counted on `wg` that flushes every flush interval until `stop`
  // is requested; it then clears the process-wide instance (when it is this one) and counts
  // itself done. There is no final flush. Errors: "configuration not set", "waitgroup not
  // provided" (null `wg`), "spool directory does not exist".
  util::Error Start(std::stop_token stop, util::WaitGroup& wg);
  util::Error Start(std::stop_token stop, util::WaitGroup* wg);

  // Drops the process-wide instance, so the next Get() makes a new, unconfigured registry. It
  // neither flushes nor stops a flush task.
  void Destroy();

  // Rewrites both spool files now: the metrics file, then the stats file; the first error ends
  // the flush. Errors: "configuration not set", "failed to create temporary generic metrics
  // spool file", "failed to move or copy temporary generic metrics spool file to spool
  // directory" (and the same with "stats"), a write or close error; each wraps its reason. A
  // spool file is replaced only by a complete file; no temporary file is left behind.
  util::Error Flush();

  // Creators: find the metric with the same identifier ([service, title] plus the subtitle when
  // set) or create it. Return null when the title or a non-empty subtitle breaks the name rule
  // (logged at Error) or when the identifier belongs to another kind (not logged).
  std::shared_ptr<GaugeMetric> Gauge(std::string_view title, std::string_view subtitle);
  std::shared_ptr<chainmonitoring::Rate> Rate(std::string_view title, std::string_view subtitle);
  std::shared_ptr<StringMetric> String(std::string_view title, std::string_view subtitle);
  std::shared_ptr<StateMetric> State(std::string_view title, std::string_view subtitle);
  std::shared_ptr<TimestampMetric> Timestamp(std::string_view title, std::string_view subtitle);
  // A histogram over the aggregation interval, identified by [service, title].
  std::shared_ptr<chainmonitoring::Histogram> Histogram(std::string_view title);
  // An OK/NOK counter over the aggregation interval, identified by [service, title, subtitle];
  // never fails (no name rule applies).
  std::shared_ptr<BinaryCounter> Stats(std::string_view title, std::string_view subtitle);

  // The spool directory (or its default) joined with "<name>.txt" / "<name>_stats.txt".
  std::string GetMetricsSpoolFilePath() const;
  std::string GetStatsSpoolFilePath() const;

  // Snapshots of the two lists, in their order (sorted by title).
  std::vector<std::shared_ptr<Identifiable>> GetGenericMetrics() const;
  std::vector<std::shared_ptr<Identifiable>> GetStats() const;

  bool IsConfigured() const;
  std::string GetServiceName() const;
  // The intervals in effect (the defaults while unset).
  util::Duration GetFlushInterval() const;
  util::Duration GetAggregationInterval() const;

 private:
  explicit ChainMonitoring(std::shared_ptr<const util::Clock> clock) : clock_(std::move(clock)) {}

  struct Settings {
    std::string service_name;
    std::string spool_directory;
    std::string spool_file_name;
    util::Duration flush_interval{0};
    util::Duration aggregation_interval{0};
    bool is_configured = false;
  };
  Settings GetSettings() const;
  static std::string SpoolDirectory(const Settings& s);
  static std::string SpoolFileName(const Settings& s);

  // Finds the item with `id` in the metrics list or makes one with `make` (which returns the new
  // metric, or an error); `as` casts a found or new item to the wanted kind (null: other kind).
  template <class M, class Make, class As>
  std::shared_ptr<M> FindOrCreate(std::vector<std::string> id, const char* added_text,
                                  const char* failed_text, Make make, As as);
  template <class T>
  std::shared_ptr<SimpleMetric<T>> FindOrCreateSimple(std::string_view title,
                                                      std::string_view subtitle, MetricType type,
                                                      const char* added_text,
                                                      const char* failed_text);

  util::Error WriteMetricsFile(const Settings& s);
  util::Error WriteStatsFile(const Settings& s);
  void RunFlushTask(std::stop_token stop, util::WaitGroup* wg, util::Duration interval);

  const std::shared_ptr<const util::Clock> clock_;

  mutable std::mutex settings_mu_;  // guards settings_
  Settings settings_;

  mutable std::mutex metrics_mu_;  // `metricsLock`: guards metrics_
  std::vector<std::shared_ptr<Identifiable>> metrics_;

  mutable std::mutex stats_mu_;  // `statsLock`: guards stats_
  std::vector<std::shared_ptr<Identifiable>> stats_;
};

// The process-wide registry; the first call (also after Destroy) makes a new, unconfigured one.
// Never fails, never returns null.
std::shared_ptr<ChainMonitoring> Get();

}  // namespace quarion::chainmonitoring
