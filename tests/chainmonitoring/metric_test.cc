/*
 * Tests check chainmonitoring metrics in four areas: name checks, the text tables for the enums,
 * and the single line each metric kind renders. NewGauge and NewRate build metrics under the
 * prefix "quarion", and OnlyLine demands exactly one rendered line. A typical test configures a
 * metric with the chained With* calls, feeds it through SetValue, Increment or IncrementBy, and
 * compares the line from GetLines. That line holds the prefix, the type field, the title (title
 * and subtitle joined by a comma), the value and an optional threshold.
 */
#include "chainmonitoring/metric.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>

#include "chainmonitoring/names.h"

namespace quarion::chainmonitoring {
namespace {

using namespace std::chrono_literals;

// A creation error is reported with its text, and nullptr is returned instead of a metric.
std::shared_ptr<GaugeMetric> NewGauge(const std::string& title, const std::string& subtitle) {
  auto m = GaugeMetric::New("quarion", title, subtitle, MetricType::kGauge);
  EXPECT_TRUE(m.ok()) << m.error().Text();
  return m.ok() ? m.value() : nullptr;
}

std::shared_ptr<Rate> NewRate(const std::string& title, const std::string& subtitle) {
  auto m = Rate::New("quarion", title, subtitle);
  EXPECT_TRUE(m.ok()) << m.error().Text();
  return m.ok() ? m.value() : nullptr;
}

// Returns "" when there is no line, so the caller's comparison fails with a readable diff instead
// of indexing an empty vector.
std::string OnlyLine(Lineable& m) {
  auto lines = m.GetLines();
  EXPECT_EQ(lines.size(), 1u);
  return lines.empty() ? "" : lines[0];
}

// The empty name counts as valid. Letters, digits, '.', '-' and '_' pass. Blanks, tabs, slash,
// comma, newline, colon, semicolon and non-ASCII letters are rejected.
TEST(ChainMonitoringNamesTest, ValidNames) {
  struct Case {
    const char* name;
    bool valid;
  } cases[] = {
      {"", true},           {"FromRS_GNSS", true}, {"a.b-c_d", true}, {"ABC123", true},
      {"has blank", false}, {"tab\there", false},  {"slash/", false}, {"comma,", false},
      {"new\nline", false}, {"ümlaut", false},     {"colon:", false}, {"semi;", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsValidName(c.name), c.valid) << c.name;
}

// Each run of invalid characters becomes one replacement. For example, "a / b//c" has the runs " /
// " and "//", giving "a_b_c". In "grüße" the adjacent ü and ß form one run, giving "gr_e". An
// empty replacement simply deletes the runs.
TEST(ChainMonitoringNamesTest, ReplaceInvalidCharactersReplacesEachRun) {
  struct Case {
    const char* in;
    const char* replacement;
    const char* out;
  } cases[] = {
      {"GPS fix 3", "_", "GPS_fix_3"},
      {"a / b//c", "_", "a_b_c"},
      {"  lead and trail  ", "_", "_lead_and_trail_"},
      {"Doors Locked Sender", "", "DoorsLockedSender"},
      {"ok", "_", "ok"},
      {"", "_", ""},
      {"grüße", "_", "gr_e"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ReplaceInvalidCharacters(c.in, c.replacement), c.out) << c.in;
}

// Units are case-sensitive ("Kb" for kilobit, "kB" for kilobyte), and Unit::kNone has empty text.
// RateDuration of UnitRate::kNone is 60 s, the same as per minute.
TEST(ChainMonitoringMetricTest, TablesGiveTheirTexts) {
  EXPECT_EQ(String(MetricType::kTimestamp), "timestamp");
  EXPECT_EQ(String(Unit::kNone), "");
  EXPECT_EQ(String(Unit::kKilobit), "Kb");
  EXPECT_EQ(String(Unit::kKilobyte), "kB");
  EXPECT_EQ(String(Unit::kSecond), "S");
  EXPECT_EQ(String(Unit::kMinute), "Min");
  EXPECT_EQ(String(UnitRate::kPerHour), "/h");
  EXPECT_EQ(String(StateValue::kTrue), "true");
  EXPECT_EQ(String(StateValue::kStopped), "stopped");
  EXPECT_EQ(RateDuration(UnitRate::kNone), 60s);
  EXPECT_EQ(RateDuration(UnitRate::kPerSecond), 1s);
  EXPECT_EQ(RateDuration(UnitRate::kPerMinute), 60s);
  EXPECT_EQ(RateDuration(UnitRate::kPerHour), 3600s);
}

// Gauges print one decimal, so 52.0907 becomes "52.1". The rate prints its count. The state has no
// subtitle, so its type field lacks "multi," and its threshold follows the value. The string value
// has its blanks replaced.
TEST(ChainMonitoringMetricTest, WorkedExampleLines) {
  auto gauge = NewGauge("FromRS_GNSS", "Latitude");
  gauge->SetValue(52.0907);
  EXPECT_EQ(OnlyLine(*gauge), "quarion multi,gauge FromRS_GNSS,Latitude 52.1");

  auto rate = NewRate("X", "send_ok");
  for (int i = 0; i < 42; ++i) rate->Increment();
  EXPECT_EQ(OnlyLine(*rate), "quarion multi,rate X,send_ok 42");

  auto state = StateMetric::New("quarion", "Link", "", MetricType::kState).value();
  // WithThreshold returns the metric itself, so SetValue can be chained onto it.
  state->WithThreshold(StateValue::kCrit).SetValue(StateValue::kOk);
  EXPECT_EQ(OnlyLine(*state), "quarion state Link ok crit");

  auto text = StringMetric::New("quarion", "Mode", "Current", MetricType::kString).value();
  text->SetValue("GPS fix 3");
  EXPECT_EQ(OnlyLine(*text), "quarion multi,string Mode,Current GPS_fix_3");

  auto stamp =
      TimestampMetric::New("quarion", "FromRS_GNSS", "TimeOfMeasurement", MetricType::kTimestamp)
          .value();
  // The extra 999 ms are dropped: a timestamp renders whole seconds only.
  stamp->SetValue(util::TimePoint(1699610745s + 999ms));
  EXPECT_EQ(OnlyLine(*stamp), "quarion multi,timestamp FromRS_GNSS,TimeOfMeasurement 1699610745");
}

// "multi," is prefixed only when there is a subtitle. A ":unit" suffix appears only for gauges and
// rates, where a rate's unit and period are joined ("B" + "/s" gives "B/s"). String, state and
// timestamp metrics ignore WithUnit.
TEST(ChainMonitoringMetricTest, TypeFieldByKindUnitPeriodAndSubtitle) {
  auto g1 = NewGauge("G", "");
  g1->SetValue(1);
  EXPECT_EQ(g1->GetTypeUnit(), "gauge");
  auto g2 = NewGauge("G", "s");
  g2->WithUnit(Unit::kMillisecond);
  EXPECT_EQ(g2->GetTypeUnit(), "multi,gauge:ms");
  auto r1 = NewRate("R", "s");
  EXPECT_EQ(r1->GetTypeUnit(), "multi,rate");
  auto r2 = NewRate("R", "s");
  r2->WithRate(UnitRate::kPerMinute);
  EXPECT_EQ(r2->GetTypeUnit(), "multi,rate:/m");
  auto r3 = NewRate("R", "");
  r3->WithUnit(Unit::kByte).WithRate(UnitRate::kPerSecond);
  EXPECT_EQ(r3->GetTypeUnit(), "rate:B/s");
  auto s = StringMetric::New("quarion", "S", "x", MetricType::kString).value();
  s->WithUnit(Unit::kMillisecond);
  EXPECT_EQ(s->GetTypeUnit(), "multi,string");
  auto st = StateMetric::New("quarion", "S", "", MetricType::kState).value();
  st->WithUnit(Unit::kByte);
  EXPECT_EQ(st->GetTypeUnit(), "state");
  auto ts = TimestampMetric::New("quarion", "T", "x", MetricType::kTimestamp).value();
  ts->WithUnit(Unit::kSecond);
  EXPECT_EQ(ts->GetTypeUnit(), "multi,timestamp");
}

// There is no line until a value has been set. A value of zero still counts as set and renders as
// "0.0".
TEST(ChainMonitoringMetricTest, NoLineBeforeTheFirstValue) {
  auto gauge = NewGauge("G", "");
  EXPECT_TRUE(gauge->GetLines().empty());
  gauge->SetValue(0);
  EXPECT_EQ(OnlyLine(*gauge), "quarion gauge G 0.0");
  gauge->SetValue(3);
  EXPECT_EQ(OnlyLine(*gauge), "quarion gauge G 3.0");
}

// Later WithUnit and WithRate calls are ignored. A zero threshold does not count as set, so 5, the
// first non-zero threshold, is kept. The value 1.25 renders as "1.2".
TEST(ChainMonitoringMetricTest, FirstUnitAndThresholdWin) {
  auto gauge = NewGauge("G", "s");
  gauge->WithUnit(Unit::kMillisecond).WithUnit(Unit::kByte);
  gauge->WithThreshold(0).WithThreshold(5).WithThreshold(7);
  gauge->SetValue(1.25);
  EXPECT_EQ(OnlyLine(*gauge), "quarion multi,gauge:ms G,s 1.2 5.0");
  auto rate = NewRate("R", "");
  rate->WithRate(UnitRate::kPerHour).WithRate(UnitRate::kPerSecond);
  rate->Increment();
  EXPECT_EQ(OnlyLine(*rate), "quarion rate:/h R 1");
}

// A StateValue::kTrue threshold is treated as zero and left out. A string threshold is written,
// with its blank replaced like the value.
TEST(ChainMonitoringMetricTest, ZeroThresholdsAreNeverWritten) {
  auto state = StateMetric::New("quarion", "Link", "", MetricType::kState).value();
  state->WithThreshold(StateValue::kTrue).SetValue(StateValue::kWarn);
  EXPECT_EQ(OnlyLine(*state), "quarion state Link warn");
  auto text = StringMetric::New("quarion", "Mode", "", MetricType::kString).value();
  text->WithThreshold("max value");
  text->SetValue("a/b");
  EXPECT_EQ(OnlyLine(*text), "quarion string Mode a_b max_value");
}

// A negative IncrementBy is ignored and sets no value, while IncrementBy(0) does set one. Two
// int64 maxima add to 2^64 − 2, which is uint64 max − 1. Adding 1 reaches the max. Adding 2
// instead wraps modulo 2^64 to 0; the count does not saturate.
TEST(ChainMonitoringMetricTest, IncrementByEdges) {
  auto negative = NewRate("R", "");
  negative->IncrementBy(-1);
  EXPECT_TRUE(negative->GetLines().empty());
  negative->IncrementBy(0);
  EXPECT_EQ(OnlyLine(*negative), "quarion rate R 0");

  auto big = NewRate("R", "");
  big->IncrementBy(std::numeric_limits<int64_t>::max());
  big->IncrementBy(std::numeric_limits<int64_t>::max());
  EXPECT_EQ(big->GetValue(), std::numeric_limits<uint64_t>::max() - 1);
  big->IncrementBy(1);
  EXPECT_EQ(big->GetValue(), std::numeric_limits<uint64_t>::max());
  big->IncrementBy(0);
  EXPECT_EQ(big->GetValue(), std::numeric_limits<uint64_t>::max());

  auto wrap = NewRate("R", "");
  wrap->IncrementBy(std::numeric_limits<int64_t>::max());
  wrap->IncrementBy(std::numeric_limits<int64_t>::max());
  wrap->IncrementBy(2);
  EXPECT_EQ(wrap->GetValue(), 0u);
  EXPECT_EQ(OnlyLine(*wrap), "quarion rate R 0");
}

// GetTitle joins title and subtitle with a comma. The identifier is prefix, title and subtitle,
// with an empty subtitle left out. IsMulti follows from having a subtitle.
TEST(ChainMonitoringMetricTest, NamesAndIdentifiers) {
  auto multi = NewGauge("a.b-c_d", "Latitude");
  EXPECT_EQ(multi->GetTitle(), "a.b-c_d,Latitude");
  EXPECT_EQ(multi->GetIdentifier(), (std::vector<std::string>{"quarion", "a.b-c_d", "Latitude"}));
  EXPECT_TRUE(multi->IsMulti());
  auto single = NewGauge("T", "");
  single->SetValue(1);
  EXPECT_EQ(single->GetTitle(), "T");
  EXPECT_EQ(single->GetIdentifier(), (std::vector<std::string>{"quarion", "T"}));
  EXPECT_EQ(OnlyLine(*single), "quarion gauge T 1.0");
}

// A blank or slash in either the title or the subtitle fails both GaugeMetric::New and Rate::New
// with the same text. Empty title and subtitle pass, since empty names are valid.
TEST(ChainMonitoringMetricTest, InvalidTitleOrSubtitleFailsCreation) {
  for (auto [title, subtitle] :
       {std::pair{"bad title", ""}, std::pair{"ok", "bad sub"}, std::pair{"a/b", "x"}}) {
    auto g = GaugeMetric::New("quarion", title, subtitle, MetricType::kGauge);
    ASSERT_FALSE(g.ok());
    EXPECT_EQ(g.error().Text(), "invalid title, contains spaces or special characters");
    EXPECT_FALSE(Rate::New("quarion", title, subtitle).ok());
  }
  EXPECT_TRUE(Rate::New("quarion", "", "").ok());
}

// Doubles keep their sign at one decimal, so -0.04 gives "-0.0". Time points floor to whole
// seconds: -1500 ms gives -2, not -1. The full uint64 range prints without loss.
TEST(ChainMonitoringMetricTest, ValueTexts) {
  EXPECT_EQ(internal::ValueText(3.0), "3.0");
  EXPECT_EQ(internal::ValueText(-0.04), "-0.0");
  EXPECT_EQ(internal::ValueText(184.25), "184.2");
  EXPECT_EQ(internal::ValueText(util::TimePoint(-1500ms)), "-2");
  EXPECT_EQ(internal::ValueText(uint64_t{18446744073709551615u}), "18446744073709551615");
  EXPECT_EQ(internal::ValueText(StateValue::kHealthy), "healthy");
}

}  // namespace
}  // namespace quarion::chainmonitoring
