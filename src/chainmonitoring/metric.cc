/*
 * Turns metric values and their kinds into the text fields of spool lines and builds a line from
 * them. It also checks names and makes the Rate counter. Enum values map to texts through fixed
 * tables. TypeField, ValueText and Line are the pieces every metric's GetLines puts together.
 */
#include "chainmonitoring/metric.h"

#include <array>
#include <cinttypes>
#include <limits>

#include "chainmonitoring/names.h"
#include "util/format.h"

namespace quarion::chainmonitoring {

namespace {
// A negative or too large index gives an empty view instead of reading outside the table.
template <size_t N>
std::string_view Lookup(const std::array<std::string_view, N>& table, int index) {
  if (index < 0 || static_cast<size_t>(index) >= N) return {};
  return table[static_cast<size_t>(index)];
}

// These tables are indexed by the enum values, so each order has to follow its enum.
constexpr std::array<std::string_view, 5> kMetricTypeStrings = {"gauge", "rate", "string", "state",
                                                                "timestamp"};
constexpr std::array<std::string_view, 12> kUnitStrings = {"",   "b",  "B",  "Kb", "kB", "Mb",
                                                           "MB", "Gb", "GB", "S",  "ms", "Min"};
constexpr std::array<std::string_view, 4> kUnitRateStrings = {"", "/s", "/m", "/h"};
constexpr std::array<std::string_view, 10> kStateValueStrings = {
    "true", "ok", "good", "online", "healthy", "warn", "crit", "started", "running", "stopped"};
}  // namespace

std::string_view String(MetricType type) {
  return Lookup(kMetricTypeStrings, static_cast<int>(type));
}
std::string_view String(Unit unit) { return Lookup(kUnitStrings, static_cast<int>(unit)); }
std::string_view String(UnitRate rate) { return Lookup(kUnitRateStrings, static_cast<int>(rate)); }
std::string_view String(StateValue state) {
  return Lookup(kStateValueStrings, static_cast<int>(state));
}

// kNone and kPerMinute both give 60 seconds, as does any value the switch does not name.
util::Duration RateDuration(UnitRate rate) {
  switch (rate) {
    case UnitRate::kPerSecond:
      return std::chrono::seconds(1);
    case UnitRate::kPerHour:
      return std::chrono::hours(1);
    case UnitRate::kNone:
    case UnitRate::kPerMinute:
      break;
  }
  return std::chrono::seconds(60);
}

namespace internal {

// One decimal digit, rounded: 3.456 becomes "3.5", and an empty histogram's 0 becomes "0.0".
std::string ValueText(double v) { return util::Sprintf("%.1f", v); }

std::string ValueText(const std::string& v) { return ReplaceInvalidCharacters(v, "_"); }

std::string ValueText(StateValue v) { return ReplaceInvalidCharacters(String(v), "_"); }

std::string ValueText(util::TimePoint v) {
  // Whole seconds, rounded towards the past also before 1970.
  auto secs = std::chrono::floor<std::chrono::seconds>(v.time_since_epoch()).count();
  // For example, -0.5 s before the epoch prints "-1" and 59.9 s prints "59".
  return util::Sprintf("%" PRId64, static_cast<int64_t>(secs));
}

std::string ValueText(uint64_t v) { return util::Sprintf("%" PRIu64, v); }

// For example, a gauge in ms with multi set gives "multi,gauge:ms", and a gauge with no unit gives
// just "gauge". Other kinds never get a unit or a period.
std::string TypeField(MetricType type, bool multi, Unit unit, UnitRate rate) {
  std::string out = multi ? "multi," : "";
  out += String(type);
  const bool is_rate = type == MetricType::kRate;
  if (type == MetricType::kGauge || is_rate) {
    const bool has_period = is_rate && rate != UnitRate::kNone;
    // The colon is written only when a unit or a period follows it, so a plain rate stays "rate".
    if (unit != Unit::kNone || has_period) {
      out += ':';
      out += String(unit);
    }
    if (has_period) out += String(rate);
  }
  return out;
}

std::string Line(std::string_view check, std::string_view type_field, std::string_view title,
                 std::string_view value, std::string_view threshold) {
  std::string out;
  // The extra 4 covers the three separating spaces and the optional fourth one before the
  // threshold.
  out.reserve(check.size() + type_field.size() + title.size() + value.size() + threshold.size() +
              4);
  out.append(check)
      .append(" ")
      .append(type_field)
      .append(" ")
      .append(title)
      .append(" ")
      .append(value);
  if (!threshold.empty()) out.append(" ").append(threshold);
  return out;
}

util::Error CheckNames(std::string_view title, std::string_view subtitle) {
  // An empty subtitle is not checked, so metrics without a subtitle pass on the title alone.
  if (!IsValidName(title) || (!subtitle.empty() && !IsValidName(subtitle))) {
    return util::Error::New(std::string(kInvalidTitleText));
  }
  return {};
}

}  // namespace internal

util::Result<std::shared_ptr<Rate>> Rate::New(std::string check, std::string title,
                                              std::string subtitle) {
  if (auto err = internal::CheckNames(title, subtitle)) return err;
  return std::shared_ptr<Rate>(
      new Rate(std::move(check), std::move(title), std::move(subtitle), MetricType::kRate));
}

void Rate::IncrementBy(int64_t n) {
  // Negative steps are ignored and do not mark the value as set.
  if (n < 0) return;
  const auto add = static_cast<uint64_t>(n);
  std::lock_guard lock(mu_);
  // The test compares against max minus add, so it never overflows. When the sum would pass the
  // maximum, the counter restarts at 0, not at the wrapped remainder: max-1 plus 5 gives 0.
  if (value_ > std::numeric_limits<uint64_t>::max() - add) {
    value_ = 0;
  } else {
    value_ += add;
  }
  // Set even for IncrementBy(0), so from then on the rate writes its line.
  value_set_ = true;
}

}  // namespace quarion::chainmonitoring
