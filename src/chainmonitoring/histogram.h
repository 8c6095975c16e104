// Histogram: a windowed aggregate of floating-point samples (HTTP request durations in ms) that
// contributes five lines to the metrics spool file — the mean, median, 95th percentile and maximum
// of the samples of the last aggregation interval, and the number of samples ever appended:
//
//   quarion multi,gauge:ms T,Avg 3.5 / ,Median / ,P95 / ,Max / quarion multi,rate:/m T,Count 17
//
// A sample belongs to the window while its time lies strictly after now minus the interval.
// Expired samples are dropped when the window is read and also while samples are appended, so
// memory stays bounded even when no flush ever reads the window.
//
// Made and kept by the registry; callers hold it by shared_ptr. Thread-safe: one mutex guards
// the samples, the count and the unit.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "chainmonitoring/metric.h"
#include "util/clock.h"
#include "util/duration.h"
#include "util/result.h"

namespace quarion::chainmonitoring {

// A sample or event with the time it was taken.
template <class T>
struct TimeValue {
  util::TimePoint time;
  T value;
};

// The aggregates in line order, with their texts "Avg", "Median", "P95", "Max", "Count".
enum class Aggregate { kAvg = 0, kMedian = 1, kP95 = 2, kMax = 3, kCount = 4 };
std::string_view String(Aggregate aggregate);

class Histogram final : public Identifiable, public Lineable {
 public:
  // An empty histogram over `interval` that takes the time from `clock`, or the error
  // kInvalidTitleText. The empty title passes.
  static util::Result<std::shared_ptr<Histogram>> New(std::string check, std::string title,
                                                      util::Duration interval,
                                                      std::shared_ptr<const util::Clock> clock);

  std::string GetCheck() const override { return check_; }
  std::string GetTitle() const override { return title_; }
  // [check, title].
  const std::vector<std::string>& GetIdentifier() const override { return identifier_; }

  // Sets the unit only while none is set.
  Histogram& WithUnit(Unit unit);
  // Adds a sample taken now and counts it.
  void Append(double value);
  // Drops the expired samples for good and returns the values of the others, oldest first.
  std::vector<double> GetValues();
  // Samples appended since creation (never lowered).
  uint64_t GetCount() const;
  // Samples held now: those of the window and expired ones not dropped yet.
  size_t GetHeldCount() const;

  // Five lines, in Aggregate order; also when the window is empty (then the gauges show 0.0).
  std::vector<std::string> GetLines() override;

 private:
  Histogram(std::string check, std::string title, util::Duration interval,
            std::shared_ptr<const util::Clock> clock)
      : check_(std::move(check)),
        title_(std::move(title)),
        identifier_{check_, title_},
        interval_(interval),
        clock_(std::move(clock)) {}

  // Drops the expired samples; needs mu_.
  void RemoveExpiredLocked(bool whole_window);

  const std::string check_;
  const std::string title_;
  const std::vector<std::string> identifier_;
  const util::Duration interval_;
  const std::shared_ptr<const util::Clock> clock_;

  mutable std::mutex mu_;  // guards everything below
  Unit unit_ = Unit::kNone;
  std::deque<TimeValue<double>> values_;  // in order of appending
  uint64_t count_ = 0;
  size_t size_after_sweep_ = 0;  // number of samples kept by the last sweep of the whole window
};

namespace internal {
// Logs Trace "Removing expired value measured at %s" with the time.
void LogExpired(util::TimePoint time);

// Removes from `values` every entry whose time is not strictly after `cutoff` (now minus the
// window), keeping the order of the others, and logs each removal.
template <class T>
void RemoveExpiredValues(std::deque<TimeValue<T>>& values, util::TimePoint cutoff) {
  std::erase_if(values, [cutoff](const TimeValue<T>& tv) {
    if (tv.time > cutoff) return false;
    LogExpired(tv.time);
    return true;
  });
}
}  // namespace internal

}  // namespace quarion::chainmonitoring
