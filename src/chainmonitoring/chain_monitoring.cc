/*
 * A process-wide ChainMonitoring registry, made lazily by Get, configured once by WithConfig,
 * keeps generic metrics and stats in two title-sorted lists and writes them to two spool files.
 * WithConfig must run before Start or Flush, which both refuse an unconfigured registry. Settings
 * sit behind settings_mu_ and are always read as a copy. Metric calls find an item by identifier
 * or make and insert one, each list under its own lock. Start runs a detached thread that calls
 * Flush each interval; Flush renders the lines under a lock, then writes a temporary file outside
 * it and moves that file into the spool directory.
 */
#include "chainmonitoring/chain_monitoring.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <thread>

#include "chainmonitoring/names.h"
#include "chainmonitoring/spool_file.h"
#include "util/cancel.h"
#include "util/format.h"

namespace quarion::chainmonitoring {

namespace {

// The one shared registry slot: Get fills it when empty, and Destroy or an ending flush task
// empties it.
struct Instance {
  std::mutex mu;  // `instanceLock`: guards registry
  std::shared_ptr<ChainMonitoring> registry;
};

Instance& TheInstance() {
  static auto* instance = new Instance();  // never freed: recorders may call Get() during exit
  return *instance;
}

// True only when stat fails with ENOENT; any other failure, such as EACCES, counts as present. An
// empty path fails with ENOENT, so it counts as missing.
bool PathMissing(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// "/spool" and "a.txt" give "/spool/a.txt"; "/spool/" gives the same without a doubled slash; an
// empty dir gives the bare "a.txt".
std::string JoinPath(const std::string& dir, const std::string& name) {
  if (dir.empty() || dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// Inserts after every item with a title that sorts before or equal to the new one's, so the list
// stays sorted by title and equal titles keep their order of creation.
void InsertSorted(std::vector<std::shared_ptr<Identifiable>>& list,
                  std::shared_ptr<Identifiable> item) {
  const std::string title = item->GetTitle();
  // upper_bound puts the new item after all equal titles: inserting "b" into [a, b, b, c] places
  // it at index 3.
  auto pos = std::upper_bound(list.begin(), list.end(), title,
                              [](const std::string& t, const std::shared_ptr<Identifiable>& i) {
                                return t < i->GetTitle();
                              });
  list.insert(pos, std::move(item));
}

// Writes `content` to a new temporary file and puts it in place of `target`; `kind` is
// "generic metrics" or "stats" in the texts of logs and errors.
util::Error WriteSpoolFile(const char* kind, const std::string& name, const std::string& target,
                           const std::string& content, size_t count) {
  // The target is replaced only after the whole content is written; a failed write unlinks the
  // temporary file so it is not left behind.
  auto file = internal::CreateExclusiveFile(internal::TempDirectory(), name, 0600);
  if (!file.ok())
    return util::Wrap(file.error(),
                      util::Sprintf("failed to create temporary %s spool file", kind));
  const logging::Entry log = internal::Log();
  log.Tracef("Flushing %zu Chain Monitoring %s to %s", count, kind, file->path.c_str());
  if (auto err = internal::WriteAndClose(*file, content)) {
    ::unlink(file->path.c_str());
    return util::Wrap(err, util::Sprintf("failed to write temporary %s spool file", kind));
  }
  log.Tracef("Moving temporary %s spool file from %s to %s", kind, file->path.c_str(),
             target.c_str());
  if (auto err = internal::MoveOrCopyFile(file->path, target)) {
    return util::Wrap(
        err,
        util::Sprintf("failed to move or copy temporary %s spool file to spool directory", kind));
  }
  return {};
}

}  // namespace

// After Destroy, or after the flush task has dropped the slot, the next call makes a fresh,
// unconfigured registry with the wall clock.
std::shared_ptr<ChainMonitoring> Get() {
  auto& inst = TheInstance();
  std::lock_guard lock(inst.mu);
  if (!inst.registry) inst.registry = ChainMonitoring::New();
  return inst.registry;
}

// Built with new rather than make_shared; the result must be owned by a shared_ptr because Start
// calls shared_from_this.
std::shared_ptr<ChainMonitoring> ChainMonitoring::New(std::shared_ptr<const util::Clock> clock) {
  if (!clock) clock = internal::WallClock();
  return std::shared_ptr<ChainMonitoring>(new ChainMonitoring(std::move(clock)));
}

void ChainMonitoring::Destroy() {
  std::shared_ptr<ChainMonitoring> dropped;  // freed outside the lock
  auto& inst = TheInstance();
  std::lock_guard lock(inst.mu);
  dropped = std::move(inst.registry);
}

// A copy, so callers read one consistent set of fields without holding the lock.
ChainMonitoring::Settings ChainMonitoring::GetSettings() const {
  std::lock_guard lock(settings_mu_);
  return settings_;
}

bool ChainMonitoring::IsConfigured() const { return GetSettings().is_configured; }
std::string ChainMonitoring::GetServiceName() const { return GetSettings().service_name; }

// Zero or negative means unset and falls back to the default.
util::Duration ChainMonitoring::GetFlushInterval() const {
  auto d = GetSettings().flush_interval;
  return d > util::Duration::zero() ? d : kDefaultFlushInterval;
}

util::Duration ChainMonitoring::GetAggregationInterval() const {
  auto d = GetSettings().aggregation_interval;
  return d > util::Duration::zero() ? d : kDefaultAggregationInterval;
}

std::string ChainMonitoring::SpoolDirectory(const Settings& s) {
  return s.spool_directory.empty() ? std::string(kDefaultSpoolDirectory) : s.spool_directory;
}

// Without a file name the service name is lowered: service "Gateway" yields "gateway.txt" and
// "gateway_stats.txt".
std::string ChainMonitoring::SpoolFileName(const Settings& s) {
  return s.spool_file_name.empty() ? Lower(s.service_name) : s.spool_file_name;
}

std::string ChainMonitoring::GetMetricsSpoolFilePath() const {
  Settings s = GetSettings();
  return JoinPath(SpoolDirectory(s), SpoolFileName(s) + ".txt");
}

std::string ChainMonitoring::GetStatsSpoolFilePath() const {
  Settings s = GetSettings();
  return JoinPath(SpoolDirectory(s), SpoolFileName(s) + "_stats.txt");
}

// Once a call has marked the settings configured, later calls change nothing. A bad service name
// returns before that mark, so a later call may still succeed; other bad fields only keep their
// defaults.
ChainMonitoring& ChainMonitoring::WithConfig(const configs::ChainMonitoringConfig& config) {
  const logging::Entry log = internal::Log();
  std::lock_guard lock(settings_mu_);
  if (settings_.is_configured) return *this;

  if (config.service.empty() || !IsValidName(config.service)) {
    log.WithError(util::Error::New(
                      "invalid service name, is empty, contains spaces or special characters"))
        .Error("Cannot set Chain Monitoring service name");
    return *this;
  }
  settings_.service_name = config.service;

  // A missing directory, including an empty path, keeps the earlier value, so SpoolDirectory falls
  // back to the default.
  if (PathMissing(config.spool_directory)) {
    log.WithError(util::Error::New("spool directory doesn't exist"))
        .Debug("Cannot set Chain Monitoring spool directory, using defaults");
  } else {
    settings_.spool_directory = config.spool_directory;
  }

  if (IsValidName(config.spool_file_name)) {
    settings_.spool_file_name = config.spool_file_name;
  } else {
    log.WithError(
           util::Error::New("invalid spool file name, contains spaces or special characters"))
        .Debug("Cannot set Chain Monitoring spool file name, using defaults");
  }

  if (config.flush_interval <= util::Duration::zero()) {
    log.Debug("Using default value for Chain Monitoring flush interval");
  } else {
    settings_.flush_interval = config.flush_interval;
  }

  if (config.aggregation_interval <= util::Duration::zero()) {
    log.Debug("Using default value for Chain Monitoring aggregation interval");
  } else {
    settings_.aggregation_interval = config.aggregation_interval;
  }

  settings_.is_configured = true;
  return *this;
}

util::Error ChainMonitoring::Start(std::stop_token stop, util::WaitGroup& wg) {
  return Start(std::move(stop), &wg);
}

// Every check runs before wg->Add, so a refused start leaves the counter untouched. Each call that
// passes the checks starts a thread of its own.
util::Error ChainMonitoring::Start(std::stop_token stop, util::WaitGroup* wg) {
  Settings s = GetSettings();
  if (!s.is_configured) return util::Error::New("configuration not set");
  if (wg == nullptr) return util::Error::New("waitgroup not provided");
  if (PathMissing(SpoolDirectory(s))) return util::Error::New("spool directory does not exist");

  internal::Log().Debug("Starting Chain Monitoring client");
  const util::Duration interval = GetFlushInterval();
  // Counted before the thread exists, so a waiter cannot see zero before the task counts itself
  // done.
  wg->Add(1);
  // The task holds the registry until it ends, and touches nothing else but `wg`, which it counts
  // done as its last act; so it may run detached.
  std::thread([self = shared_from_this(), stop = std::move(stop), wg, interval] {
    self->RunFlushTask(stop, wg, interval);
  }).detach();
  return {};
}

void ChainMonitoring::RunFlushTask(std::stop_token stop, util::WaitGroup* wg,
                                   util::Duration interval) {
  using Steady = std::chrono::steady_clock;
  // The first flush comes one interval after the start, not at once.
  auto next = Steady::now() + interval;
  for (;;) {
    // The wait is clamped to at least zero when the schedule has fallen behind; a false result
    // from SleepFor ends the loop.
    if (!util::SleepFor(stop, std::max(next - Steady::now(), Steady::duration::zero()))) break;
    if (auto err = Flush())
      internal::Log().WithError(err).Error("Failed to flush Chain Monitoring data");
    // Ticks that fell due during a long flush are not made up for; at most one is pending.
    next += interval;
    // With an interval of 60s, due at 60s, a flush that ends at 210s moves next to 120s, which is
    // past, so next becomes 210s: one flush at once, then 270s.
    auto now = Steady::now();
    if (next < now) next = now;
  }
  internal::Log().Debug("Stopping Chain Monitoring client");
  {
    std::shared_ptr<ChainMonitoring> dropped;  // freed outside the lock
    auto& inst = TheInstance();
    std::lock_guard lock(inst.mu);
    // Only the registry this task belongs to is dropped; one made by Get after a Destroy stays in
    // place.
    if (inst.registry.get() == this) dropped = std::move(inst.registry);
  }
  // The last act, as Start's comment requires: the task touches nothing after it.
  wg->Done();
}

// Searches linearly by identifier under metrics_mu_. A match goes through `as`, which can return
// null for an item of another kind; no second item is then made. A failed `make` is logged and
// gives null. The log line for a new item is written after the lock is released.
template <class M, class Make, class As>
std::shared_ptr<M> ChainMonitoring::FindOrCreate(std::vector<std::string> id,
                                                 const char* added_text, const char* failed_text,
                                                 Make make, As as) {
  std::shared_ptr<M> result;
  {
    std::lock_guard lock(metrics_mu_);
    for (const auto& item : metrics_) {
      if (item->GetIdentifier() == id) return as(item);
    }
    auto made = make();
    if (!made.ok()) {
      internal::Log().WithError(made.error()).Error(failed_text);
      return nullptr;
    }
    result = std::move(made.value());
    InsertSorted(metrics_, result);
  }
  internal::Log().Debugf(added_text, result->GetTitle().c_str(), result->GetCheck().c_str());
  return result;
}

template <class T>
std::shared_ptr<SimpleMetric<T>> ChainMonitoring::FindOrCreateSimple(std::string_view title,
                                                                     std::string_view subtitle,
                                                                     MetricType type,
                                                                     const char* added_text,
                                                                     const char* failed_text) {
  // The check is the service name at call time, which is empty before WithConfig. Empty parts are
  // left out, so title "x" with no subtitle and subtitle "x" with no title both give the id
  // {service, "x"}.
  std::string check = GetServiceName();
  std::vector<std::string> id{check};
  if (!title.empty()) id.emplace_back(title);
  if (!subtitle.empty()) id.emplace_back(subtitle);
  return FindOrCreate<SimpleMetric<T>>(
      std::move(id), added_text, failed_text,
      [&] { return SimpleMetric<T>::New(check, std::string(title), std::string(subtitle), type); },
      [type](const std::shared_ptr<Identifiable>& item) -> std::shared_ptr<SimpleMetric<T>> {
        auto m = std::dynamic_pointer_cast<SimpleMetric<T>>(item);
        // The same id with another metric type, for example a gauge asked for where a string
        // metric exists, gives null.
        if (m && m->GetMetricType() == type) return m;
        return nullptr;
      });
}

std::shared_ptr<GaugeMetric> ChainMonitoring::Gauge(std::string_view title,
                                                    std::string_view subtitle) {
  return FindOrCreateSimple<double>(title, subtitle, MetricType::kGauge,
                                    "Added Chain Monitoring gauge metric %s for check %s",
                                    "Cannot add Chain monitoring gauge metric");
}

std::shared_ptr<StringMetric> ChainMonitoring::String(std::string_view title,
                                                      std::string_view subtitle) {
  return FindOrCreateSimple<std::string>(title, subtitle, MetricType::kString,
                                         "Added Chain Monitoring string metric %s for check %s",
                                         "Cannot add Chain Monitoring string metric");
}

std::shared_ptr<StateMetric> ChainMonitoring::State(std::string_view title,
                                                    std::string_view subtitle) {
  return FindOrCreateSimple<StateValue>(title, subtitle, MetricType::kState,
                                        "Added Chain Monitoring state metric %s for check %s",
                                        "Cannot add Chain Monitoring state metric");
}

std::shared_ptr<TimestampMetric> ChainMonitoring::Timestamp(std::string_view title,
                                                            std::string_view subtitle) {
  return FindOrCreateSimple<util::TimePoint>(
      title, subtitle, MetricType::kTimestamp,
      "Added Chain Monitoring timestamp metric %s for check %s",
      "Cannot add Chain Monitoring timestamp metric");
}

std::shared_ptr<chainmonitoring::Rate> ChainMonitoring::Rate(std::string_view title,
                                                             std::string_view subtitle) {
  std::string check = GetServiceName();
  std::vector<std::string> id{check};
  if (!title.empty()) id.emplace_back(title);
  if (!subtitle.empty()) id.emplace_back(subtitle);
  return FindOrCreate<chainmonitoring::Rate>(
      std::move(id), "Added Chain Monitoring rate metric %s for check %s",
      "Cannot add Chain Monitoring rate metric",
      [&] { return chainmonitoring::Rate::New(check, std::string(title), std::string(subtitle)); },
      [](const std::shared_ptr<Identifiable>& item) {
        return std::dynamic_pointer_cast<chainmonitoring::Rate>(item);
      });
}

std::shared_ptr<chainmonitoring::Histogram> ChainMonitoring::Histogram(std::string_view title) {
  std::string check = GetServiceName();
  std::vector<std::string> id{check};
  if (!title.empty()) id.emplace_back(title);
  // Read before the lock, because GetAggregationInterval takes settings_mu_.
  const util::Duration interval = GetAggregationInterval();
  return FindOrCreate<chainmonitoring::Histogram>(
      std::move(id), "Added Chain Monitoring histogram metric %s for check %s",
      "Cannot add Chain Monitoring histogram metric",
      [&] { return chainmonitoring::Histogram::New(check, std::string(title), interval, clock_); },
      [](const std::shared_ptr<Identifiable>& item) {
        return std::dynamic_pointer_cast<chainmonitoring::Histogram>(item);
      });
}

std::shared_ptr<BinaryCounter> ChainMonitoring::Stats(std::string_view title,
                                                      std::string_view subtitle) {
  std::string check = GetServiceName();
  // Stats ids always have three parts, empty ones included. They live in their own list under
  // stats_mu_, apart from the metrics.
  const std::vector<std::string> id{check, std::string(title), std::string(subtitle)};
  std::shared_ptr<chainmonitoring::Stats> result;
  {
    std::lock_guard lock(stats_mu_);
    for (const auto& item : stats_) {
      if (item->GetIdentifier() == id)
        return std::dynamic_pointer_cast<chainmonitoring::Stats>(item);
    }
    result = std::make_shared<chainmonitoring::Stats>(
        check, std::string(title), std::string(subtitle), GetAggregationInterval(), clock_);
    InsertSorted(stats_, result);
  }
  internal::Log().Debugf("Added Chain Monitoring stats %s", result->GetTitle().c_str());
  return result;
}

std::vector<std::shared_ptr<Identifiable>> ChainMonitoring::GetGenericMetrics() const {
  std::lock_guard lock(metrics_mu_);
  // Returns a copy of the pointer list; the items themselves stay shared with the registry.
  return metrics_;
}

std::vector<std::shared_ptr<Identifiable>> ChainMonitoring::GetStats() const {
  std::lock_guard lock(stats_mu_);
  return stats_;
}

util::Error ChainMonitoring::Flush() {
  Settings s = GetSettings();
  if (!s.is_configured) return util::Error::New("configuration not set");
  // A failed metrics file stops the flush before the stats file is written.
  if (auto err = WriteMetricsFile(s)) return err;
  return WriteStatsFile(s);
}

util::Error ChainMonitoring::WriteMetricsFile(const Settings& s) {
  const std::string name = SpoolFileName(s) + ".txt";
  const std::string target = JoinPath(SpoolDirectory(s), name);
  std::string content = "<<<zt_generic_metrics>>>\n";
  size_t count;
  {
    std::lock_guard lock(metrics_mu_);
    // Counts every item, including those that give no lines; the count feeds only the trace log.
    count = metrics_.size();
    for (const auto& item : metrics_) {
      auto* lineable = dynamic_cast<Lineable*>(item.get());
      if (lineable == nullptr) continue;
      for (const auto& line : lineable->GetLines()) content.append(line).append("\n");
    }
  }
  // The file is written after metrics_mu_ is released, so disk work does not block the making of
  // metrics.
  return WriteSpoolFile("generic metrics", name, target, content, count);
}

util::Error ChainMonitoring::WriteStatsFile(const Settings& s) {
  const std::string name = SpoolFileName(s) + "_stats.txt";
  const std::string target = JoinPath(SpoolDirectory(s), name);
  std::string content = "<<<stats>>>\nFORMAT=MLF1\n";
  size_t count;
  {
    std::lock_guard lock(stats_mu_);
    count = stats_.size();
    for (const auto& item : stats_) {
      auto* lineable = dynamic_cast<Lineable*>(item.get());
      if (lineable == nullptr) continue;
      // Read again for each item, so the items of one flush may carry different stamps; every line
      // becomes "stamp line".
      const std::string stamp = internal::LocalDateTime(clock_->Now());
      for (const auto& line : lineable->GetLines())
        content.append(stamp).append(" ").append(line).append("\n");
    }
  }
  return WriteSpoolFile("stats", name, target, content, count);
}

}  // namespace quarion::chainmonitoring
