/*
 * Keeps a time window of samples and turns it into spool lines. Append and GetValues both prune
 * under mu_ through RemoveExpiredLocked: Append drops only the expired front, plus an occasional
 * sweep of the whole window, while GetValues always sweeps the whole window. GetLines reads the
 * values first, then copies the unit and count under a second lock, so the window and the count
 * may come from slightly different moments.
 */
#include "chainmonitoring/histogram.h"

#include <algorithm>
#include <array>

#include "chainmonitoring/package.h"
#include "chainmonitoring/statistics.h"
#include "util/format.h"

namespace quarion::chainmonitoring {

namespace {
// String indexes this by the enum value, so the order has to match Aggregate.
constexpr std::array<std::string_view, 5> kAggregateStrings = {"Avg", "Median", "P95", "Max",
                                                               "Count"};

// Below this many samples, appending does not sweep the whole window.
constexpr size_t kMinSweepSize = 64;
}  // namespace

// A value outside the table, such as a cast integer 7, gives an empty view instead of reading past
// the array.
std::string_view String(Aggregate aggregate) {
  auto i = static_cast<size_t>(aggregate);
  return i < kAggregateStrings.size() ? kAggregateStrings[i] : std::string_view();
}

namespace internal {

void LogExpired(util::TimePoint time) {
  // Returning early skips formatting the time when Trace is off, which matters because sweeps can
  // log many removals.
  if (!logging::Entry::Enabled(logging::Level::kTrace)) return;
  Log().Tracef("Removing expired value measured at %s", LocalDateTimeLong(time).c_str());
}

}  // namespace internal

util::Result<std::shared_ptr<Histogram>> Histogram::New(std::string check, std::string title,
                                                        util::Duration interval,
                                                        std::shared_ptr<const util::Clock> clock) {
  // Only the title is checked; a histogram has no subtitle.
  if (auto err = internal::CheckNames(title, "")) return err;
  if (!clock) clock = internal::WallClock();
  return std::shared_ptr<Histogram>(
      new Histogram(std::move(check), std::move(title), interval, std::move(clock)));
}

Histogram& Histogram::WithUnit(Unit unit) {
  std::lock_guard lock(mu_);
  // The first unit wins: WithUnit(kMs) and then another unit keeps kMs.
  if (unit_ == Unit::kNone) unit_ = unit;
  return *this;
}

void Histogram::RemoveExpiredLocked(bool whole_window) {
  // A sample exactly at the cutoff counts as expired: with a 60 s interval and now at 100 s, a
  // sample at 40 s is dropped and one at 40.001 s is kept.
  const util::TimePoint cutoff = clock_->Now() - interval_;
  if (whole_window) {
    internal::RemoveExpiredValues(values_, cutoff);
    size_after_sweep_ = values_.size();
    return;
  }
  // Samples come in clock order, so the expired ones sit at the front. Should the wall clock
  // have stepped back, older samples can sit behind newer ones; a sweep of the whole window each
  // time the list has doubled catches those too.
  while (!values_.empty() && values_.front().time <= cutoff) {
    internal::LogExpired(values_.front().time);
    values_.pop_front();
  }
  // The sweep threshold grows with the list: if the last sweep kept 40 samples, the next one runs
  // at 80; if it kept 10, it waits until 64 because of kMinSweepSize. This keeps appending cheap
  // on average.
  if (values_.size() >= kMinSweepSize && values_.size() >= 2 * size_after_sweep_) {
    internal::RemoveExpiredValues(values_, cutoff);
    size_after_sweep_ = values_.size();
  }
}

void Histogram::Append(double value) {
  std::lock_guard lock(mu_);
  // Pruning comes before the push, so the new sample is never itself checked against the cutoff.
  RemoveExpiredLocked(false);
  values_.push_back({clock_->Now(), value});
  ++count_;
}

std::vector<double> Histogram::GetValues() {
  std::lock_guard lock(mu_);
  RemoveExpiredLocked(true);
  std::vector<double> out;
  out.reserve(values_.size());
  for (const auto& tv : values_) out.push_back(tv.value);
  return out;
}

uint64_t Histogram::GetCount() const {
  std::lock_guard lock(mu_);
  return count_;
}

size_t Histogram::GetHeldCount() const {
  std::lock_guard lock(mu_);
  return values_.size();
}

std::vector<std::string> Histogram::GetLines() {
  // GetValues takes mu_ itself, and std::mutex is not recursive, so it has to run before the lock
  // below is taken.
  const std::vector<double> values = GetValues();
  Unit unit;
  uint64_t count;
  {
    std::lock_guard lock(mu_);
    unit = unit_;
    count = count_;
  }
  const std::string gauge_type =
      internal::TypeField(MetricType::kGauge, true, unit, UnitRate::kNone);
  // Each gauge title gets the aggregate text appended, so title T gives "T,Avg", "T,Median" and so
  // on.
  auto gauge = [&](Aggregate a, double v) {
    return internal::Line(check_, gauge_type, title_ + "," + std::string(String(a)),
                          internal::ValueText(v), "");
  };
  std::vector<std::string> lines;
  lines.reserve(5);
  lines.push_back(gauge(Aggregate::kAvg, Mean(values)));
  lines.push_back(gauge(Aggregate::kMedian, Median(values)));
  lines.push_back(gauge(Aggregate::kP95, Percentile(values, 95)));
  lines.push_back(gauge(Aggregate::kMax, Max(values)));
  // Count reports count_, all samples ever appended, rather than the window size, typed as a
  // per-minute rate with no unit.
  lines.push_back(internal::Line(
      check_, internal::TypeField(MetricType::kRate, true, Unit::kNone, UnitRate::kPerMinute),
      title_ + "," + std::string(String(Aggregate::kCount)), internal::ValueText(count), ""));
  return lines;
}

}  // namespace quarion::chainmonitoring
