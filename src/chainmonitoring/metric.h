// The simple metric kinds of chain monitoring — gauge, rate (counter), string, state and
// timestamp — and the one line of the metrics spool file that each contributes once it holds a
// value:
//
//   <check> [multi,]<type>[:<unit>[<rate period>]] <title>[,<subtitle>] <value> [<threshold>]
//
// Metrics are made by the registry (chain_monitoring.h), which keeps them for the life of the
// process; callers hold them by shared_ptr, so a metric stays valid while anyone records into it,
// also after the registry was dropped. Every operation is thread-safe: each metric guards its
// value, unit, rate period and threshold with its own mutex; check, title and subtitle never
// change after creation.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "util/clock.h"
#include "util/duration.h"
#include "util/result.h"

namespace quarion::chainmonitoring {

enum class MetricType { kGauge = 0, kRate = 1, kString = 2, kState = 3, kTimestamp = 4 };

enum class Unit {
  kNone = 0,
  kBit = 1,           // "b"
  kByte = 2,          // "B"
  kKilobit = 3,       // "Kb"
  kKilobyte = 4,      // "kB"
  kMegabit = 5,       // "Mb"
  kMegabyte = 6,      // "MB"
  kGigabit = 7,       // "Gb"
  kGigabyte = 8,      // "GB"
  kSecond = 9,        // "S"
  kMillisecond = 10,  // "ms"
  kMinute = 11,       // "Min"
};

// The period of a counter.
enum class UnitRate { kNone = 0, kPerSecond = 1, kPerMinute = 2, kPerHour = 3 };

// The values of a state metric.
enum class StateValue {
  kTrue = 0,
  kOk = 1,
  kGood = 2,
  kOnline = 3,
  kHealthy = 4,
  kWarn = 5,
  kCrit = 6,
  kStarted = 7,
  kRunning = 8,
  kStopped = 9,
};

// Texts of the tables: "gauge", "ms", "/m", "ok", ... (unit and rate period 0 give "").
std::string_view String(MetricType type);
std::string_view String(Unit unit);
std::string_view String(UnitRate rate);
std::string_view String(StateValue state);

// The duration of a rate period (kNone and kPerMinute: 60 s, kPerSecond: 1 s, kPerHour: 1 h).
util::Duration RateDuration(UnitRate rate);

// The error of a creation with a title or non-empty subtitle that breaks the name rule.
inline constexpr std::string_view kInvalidTitleText =
    "invalid title, contains spaces or special characters";

// An item of the registry's lists.
class Identifiable {
 public:
  virtual ~Identifiable() = default;
  // The check name (the service name given by the registry).
  virtual std::string GetCheck() const = 0;
  // The texts that identify the item in the registry; fixed at creation.
  virtual const std::vector<std::string>& GetIdentifier() const = 0;
  // The title the registry sorts by.
  virtual std::string GetTitle() const = 0;
};

// An item that contributes lines to a spool file.
class Lineable {
 public:
  virtual ~Lineable() = default;
  // The lines, without line ends; empty when there is nothing to report. May drop expired data.
  virtual std::vector<std::string> GetLines() = 0;
};

namespace internal {
// Value and threshold texts of the line: "%.1f" for floating point, the text with each invalid run
// replaced by "_", whole Unix seconds for points in time, the state's text, plain decimal.
std::string ValueText(double v);
std::string ValueText(const std::string& v);
std::string ValueText(StateValue v);
std::string ValueText(util::TimePoint v);
std::string ValueText(uint64_t v);

// The type field: "multi," when multi, the type text, then ":" and the unit text when the unit is
// set or a rate period is set (rate only), then the period text. String, state and timestamp
// metrics never show a unit.
std::string TypeField(MetricType type, bool multi, Unit unit, UnitRate rate);

// "%s %s %s %s" of check, type field, title and value text, plus " %s" of the threshold when set.
std::string Line(std::string_view check, std::string_view type_field, std::string_view title,
                 std::string_view value, std::string_view threshold);

// The error when title or non-empty subtitle break the name rule; no error otherwise.
util::Error CheckNames(std::string_view title, std::string_view subtitle);
}  // namespace internal

// The record every simple kind shares: names, kind, unit, rate period, threshold and last value.
// T is double (gauge), uint64_t (rate), std::string (string), StateValue (state) or
// util::TimePoint (timestamp). The zero value of T as threshold means "no threshold".
template <class T>
class GenericMetric : public Identifiable, public Lineable {
 public:
  std::string GetCheck() const override { return check_; }
  // The title, or title "," subtitle when the subtitle is set.
  std::string GetTitle() const override {
    return subtitle_.empty() ? title_ : title_ + "," + subtitle_;
  }
  // [check, title] plus the subtitle when it is set.
  const std::vector<std::string>& GetIdentifier() const override { return identifier_; }
  bool IsMulti() const { return !subtitle_.empty(); }
  MetricType GetMetricType() const { return type_; }

  T GetThreshold() const {
    std::lock_guard lock(mu_);
    return threshold_;
  }
  T GetValue() const {
    std::lock_guard lock(mu_);
    return value_;
  }
  // True once a value was stored; before that the metric writes no line.
  bool HasValue() const {
    std::lock_guard lock(mu_);
    return value_set_;
  }
  void SetValue(T value) {
    std::lock_guard lock(mu_);
    value_ = std::move(value);
    value_set_ = true;
  }

  // No line before the first value, else exactly one.
  std::vector<std::string> GetLines() override {
    std::unique_lock lock(mu_);
    if (!value_set_) return {};
    T value = value_;
    T threshold = threshold_;
    Unit unit = unit_;
    UnitRate rate = rate_;
    lock.unlock();
    std::string threshold_text = threshold == T{} ? std::string() : internal::ValueText(threshold);
    return {internal::Line(check_, internal::TypeField(type_, IsMulti(), unit, rate), GetTitle(),
                           internal::ValueText(value), threshold_text)};
  }

  // The second field of the line.
  std::string GetTypeUnit() const {
    std::lock_guard lock(mu_);
    return internal::TypeField(type_, IsMulti(), unit_, rate_);
  }

 protected:
  GenericMetric(std::string check, std::string title, std::string subtitle, MetricType type)
      : check_(std::move(check)),
        title_(std::move(title)),
        subtitle_(std::move(subtitle)),
        type_(type),
        identifier_(subtitle_.empty() ? std::vector<std::string>{check_, title_}
                                      : std::vector<std::string>{check_, title_, subtitle_}) {}

  // The first unit, period and threshold set win.
  void SetUnitOnce(Unit unit) {
    std::lock_guard lock(mu_);
    if (unit_ == Unit::kNone) unit_ = unit;
  }
  void SetRateOnce(UnitRate rate) {
    std::lock_guard lock(mu_);
    if (rate_ == UnitRate::kNone) rate_ = rate;
  }
  void SetThresholdOnce(T threshold) {
    std::lock_guard lock(mu_);
    if (threshold_ == T{}) threshold_ = std::move(threshold);
  }

  const std::string check_;
  const std::string title_;
  const std::string subtitle_;
  const MetricType type_;
  const std::vector<std::string> identifier_;

  mutable std::mutex mu_;  // guards everything below
  T threshold_{};
  Unit unit_ = Unit::kNone;
  UnitRate rate_ = UnitRate::kNone;
  T value_{};
  bool value_set_ = false;
};

// Gauge, string, state and timestamp metrics.
template <class T>
class SimpleMetric final : public GenericMetric<T> {
 public:
  // A metric without value, unit or threshold, or the error kInvalidTitleText.
  static util::Result<std::shared_ptr<SimpleMetric>> New(std::string check, std::string title,
                                                         std::string subtitle, MetricType type) {
    if (auto err = internal::CheckNames(title, subtitle)) return err;
    return std::shared_ptr<SimpleMetric>(
        new SimpleMetric(std::move(check), std::move(title), std::move(subtitle), type));
  }

  // Sets the unit only while none is set; shown by gauges only.
  SimpleMetric& WithUnit(Unit unit) {
    this->SetUnitOnce(unit);
    return *this;
  }
  // Sets the threshold only while it is the zero value of T.
  SimpleMetric& WithThreshold(T threshold) {
    this->SetThresholdOnce(std::move(threshold));
    return *this;
  }

 private:
  using GenericMetric<T>::GenericMetric;
};

using GaugeMetric = SimpleMetric<double>;
using StringMetric = SimpleMetric<std::string>;
using StateMetric = SimpleMetric<StateValue>;
using TimestampMetric = SimpleMetric<util::TimePoint>;

// The counter kind. Its value only grows; past the largest uint64 it restarts at 0.
class Rate final : public GenericMetric<uint64_t> {
 public:
  // A counter without value, or the error kInvalidTitleText.
  static util::Result<std::shared_ptr<Rate>> New(std::string check, std::string title,
                                                 std::string subtitle);

  Rate& WithUnit(Unit unit) {
    SetUnitOnce(unit);
    return *this;
  }
  Rate& WithThreshold(uint64_t threshold) {
    SetThresholdOnce(threshold);
    return *this;
  }
  // Sets the rate period only while none is set.
  Rate& WithRate(UnitRate rate) {
    SetRateOnce(rate);
    return *this;
  }

  void Increment() { IncrementBy(1); }
  // n < 0 changes nothing. Otherwise adds n (0 when the sum would pass the largest uint64) and
  // marks the value set, also for n = 0.
  void IncrementBy(int64_t n);

 private:
  using GenericMetric<uint64_t>::GenericMetric;
};

}  // namespace quarion::chainmonitoring
