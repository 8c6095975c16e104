/*
 * Tests the aggregate helpers (mean, median, percentile, max) and the windowed behaviour of
 * Histogram and Stats, using a fake clock set to kT0 with TZ at UTC. A histogram keeps only
 * samples newer than one aggregation interval, where a sample exactly one interval old is dropped,
 * but its count includes every Append. A histogram always writes five lines: four gauges and a
 * per-minute count. Stats counts OK and NOK events within the window, and expired events leave its
 * counts only when GetLines is called.
 */
#include "chainmonitoring/histogram.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <numeric>

#include "chainmonitoring/statistics.h"
#include "chainmonitoring/stats.h"
#include "logging/capture.h"

namespace quarion::chainmonitoring {
namespace {

using namespace std::chrono_literals;

const util::TimePoint kT0 = util::TimePoint(1699610745s);  // 2023-11-10 10:05:45 UTC

// Inclusive at both ends: Range(1, 20) has 20 values.
std::vector<double> Range(int from, int to) {
  std::vector<double> v(static_cast<size_t>(to - from + 1));
  std::iota(v.begin(), v.end(), from);
  return v;
}

// An empty input gives 0 for every aggregate. The P95 cases fit this rule: take 0.95·n; if it is
// whole, use the sample at that 1-based rank, otherwise average the two samples around it. For
// example, n=4 gives 3.8, so P95 is (4+7)/2 = 5.5, and n=20 gives 19, so P95 is the 19th value,
// 19.
TEST(ChainMonitoringStatisticsTest, Aggregates) {
  struct Case {
    std::vector<double> values;
    double mean, median, p95, max;
  } cases[] = {
      {{}, 0, 0, 0, 0},
      {{12.4}, 12.4, 12.4, 12.4, 12.4},
      {{7, 1, 4, 2}, 3.5, 3.0, 5.5, 7},
      {{3, 1, 2}, 2, 2, 2.5, 3},
      {{5, 9}, 7, 7, 7, 9},
      {Range(1, 20), 10.5, 10.5, 19, 20},
      {Range(1, 21), 11, 11, 19.5, 21},
      {Range(1, 40), 20.5, 20.5, 38, 40},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.values.size());
    EXPECT_DOUBLE_EQ(Mean(c.values), c.mean);
    EXPECT_DOUBLE_EQ(Median(c.values), c.median);
    EXPECT_DOUBLE_EQ(Percentile(c.values, 95), c.p95);
    EXPECT_DOUBLE_EQ(Max(c.values), c.max);
  }
}

class ChainMonitoringHistogramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    clock_->Set(kT0);
  }
  // Fails the test if the title is refused, and uses a 60 s window under the check "quarion".
  std::shared_ptr<Histogram> Make(const std::string& title = "T") {
    auto h = Histogram::New("quarion", title, 60s, clock_);
    EXPECT_TRUE(h.ok());
    return h.value();
  }
  std::shared_ptr<util::FakeClock> clock_ = std::make_shared<util::FakeClock>();
};

TEST_F(ChainMonitoringHistogramTest, WorkedExampleWindowAndCount) {
  auto h = Make("FromRS_DIO2_v1_statedetermination_PUT_2xx");
  h->WithUnit(Unit::kMillisecond);
  for (int i = 0; i < 13; ++i) h->Append(100 + i);
  // The 13 samples at T0 are exactly 60 s old and so fall out. Only 1, 2, 4 and 7 remain, while
  // the count is 17.
  clock_->Advance(60s);  // exactly one window later: the old samples are out (exclusive cut-off)
  for (double v : {1.0, 2.0, 4.0, 7.0}) h->Append(v);
  EXPECT_EQ(h->GetLines(),
            (std::vector<std::string>{
                "quarion multi,gauge:ms FromRS_DIO2_v1_statedetermination_PUT_2xx,Avg 3.5",
                "quarion multi,gauge:ms FromRS_DIO2_v1_statedetermination_PUT_2xx,Median 3.0",
                "quarion multi,gauge:ms FromRS_DIO2_v1_statedetermination_PUT_2xx,P95 5.5",
                "quarion multi,gauge:ms FromRS_DIO2_v1_statedetermination_PUT_2xx,Max 7.0",
                "quarion multi,rate:/m FromRS_DIO2_v1_statedetermination_PUT_2xx,Count 17",
            }));
}

// With the window empty, the four gauges print 0.0 and the count still shows all 17 appends.
TEST_F(ChainMonitoringHistogramTest, EmptyWindowStillWritesFiveLines) {
  auto h = Make();
  h->WithUnit(Unit::kMillisecond);
  for (int i = 0; i < 17; ++i) h->Append(i);
  clock_->Advance(61s);
  EXPECT_EQ(h->GetLines(), (std::vector<std::string>{
                               "quarion multi,gauge:ms T,Avg 0.0",
                               "quarion multi,gauge:ms T,Median 0.0",
                               "quarion multi,gauge:ms T,P95 0.0",
                               "quarion multi,gauge:ms T,Max 0.0",
                               "quarion multi,rate:/m T,Count 17",
                           }));
  EXPECT_EQ(h->GetCount(), 17u);
}

TEST_F(ChainMonitoringHistogramTest, WindowEdges) {
  auto h = Make();
  h->Append(1);  // at T0
  clock_->Advance(1s);
  h->Append(2);                // at T0 + 1 s
  clock_->Advance(59s - 1ns);  // T0 is 1 ns inside the window
  EXPECT_EQ(h->GetValues(), (std::vector<double>{1, 2}));
  clock_->Advance(1ns);  // T0 lies exactly one interval back: dropped
  EXPECT_EQ(h->GetValues(), (std::vector<double>{2}));
  clock_->Advance(1s);
  EXPECT_TRUE(h->GetValues().empty());
  EXPECT_EQ(h->GetCount(), 2u);
}

// Without a unit the kind is plain "gauge". A second WithUnit is ignored, so the first unit stays.
TEST_F(ChainMonitoringHistogramTest, UnitNeverSetOrSetTwice) {
  auto plain = Make();
  plain->Append(12.4);
  EXPECT_EQ(plain->GetLines()[0], "quarion multi,gauge T,Avg 12.4");
  auto twice = Make();
  twice->WithUnit(Unit::kMillisecond).WithUnit(Unit::kSecond);
  twice->Append(12.4);
  EXPECT_EQ(twice->GetLines()[2], "quarion multi,gauge:ms T,P95 12.4");
}

TEST_F(ChainMonitoringHistogramTest, AppendDropsExpiredSamplesWithoutAnyRead) {
  auto h = Make();
  for (int i = 0; i < 1000; ++i) {
    h->Append(i);
    clock_->Advance(1s);
  }
  // Only the samples of the last 60 s are held, though the window was never read.
  EXPECT_LE(h->GetHeldCount(), 61u);
  EXPECT_EQ(h->GetCount(), 1000u);
}

// A sample stamped one hour ahead stays in the future after the clock steps back. The held count
// must still stay within the asserted bound.
TEST_F(ChainMonitoringHistogramTest, AppendDropsSamplesLeftBehindByAClockStepBack) {
  auto h = Make();
  clock_->Advance(1h);
  h->Append(0);  // a sample stamped an hour ahead of the clock after the step back
  clock_->Advance(-1h);
  for (int i = 0; i < 1000; ++i) {
    h->Append(i);
    clock_->Advance(1s);
  }
  EXPECT_LE(h->GetHeldCount(), 2u * 64u + 61u);
}

TEST_F(ChainMonitoringHistogramTest, ExpiryIsLoggedAtTrace) {
  logging::testing::CaptureLog capture(logging::Level::kTrace);
  auto h = Make();
  h->Append(1);
  clock_->Advance(60s);
  EXPECT_TRUE(h->GetValues().empty());
  auto records = capture.Json();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["level"], "trace");
  // The message starts with the sample's time, formatted in local time (UTC here).
  EXPECT_EQ(records[0]["message"].get<std::string>().rfind(
                "Removing expired value measured at 2023-11-10 10:05:45", 0),
            0u);
}

TEST_F(ChainMonitoringHistogramTest, InvalidTitle) {
  auto h = Histogram::New("quarion", "with blank", 60s, clock_);
  ASSERT_FALSE(h.ok());
  EXPECT_EQ(h.error().Text(), "invalid title, contains spaces or special characters");
  // An empty title is accepted.
  EXPECT_TRUE(Histogram::New("quarion", "", 60s, clock_).ok());
}

class ChainMonitoringStatsTest : public ChainMonitoringHistogramTest {};

TEST_F(ChainMonitoringStatsTest, WorkedExample) {
  Stats s("quarion", "Upload", "files", 60s, clock_);
  // Before any event there is no line.
  EXPECT_TRUE(s.GetLines().empty());
  s.IncrementOK();
  s.IncrementOK();
  s.IncrementNOK();
  s.IncrementOK();
  EXPECT_EQ(s.GetValueOK(), 3u);
  EXPECT_EQ(s.GetValueNOK(), 1u);
  EXPECT_EQ(s.GetValueTotal(), 4u);
  // The line holds the check, the title and the subtitle, then the counts in the order total, OK,
  // NOK.
  EXPECT_EQ(s.GetLines(), std::vector<std::string>{"quarion Upload files 4 3 1"});
  EXPECT_EQ(s.GetTitle(), "quarion Upload files");
  EXPECT_EQ(s.GetIdentifier(), (std::vector<std::string>{"quarion", "Upload", "files"}));
}

TEST_F(ChainMonitoringStatsTest, ExpiryGivesOneZeroLineThenNone) {
  Stats s("quarion", "Upload", "", 60s, clock_);
  s.IncrementOK();
  clock_->Advance(30s);
  s.IncrementNOK();
  // At T0+60 s the OK event is expired, and the NOK event from T0+30 s remains, giving "1 0 1".
  clock_->Advance(30s);  // the OK event lies exactly one window back
  EXPECT_EQ(s.GetLines(), std::vector<std::string>{"quarion Upload  1 0 1"});
  clock_->Advance(30s);
  // At T0+90 s the NOK event has expired too. One all-zero line is written, and after that none.
  EXPECT_EQ(s.GetLines(), std::vector<std::string>{"quarion Upload  0 0 0"});
  EXPECT_TRUE(s.GetLines().empty());
  EXPECT_EQ(s.GetValueTotal(), 0u);
}

// Reading a value does not drop expired events, while GetLines does.
TEST_F(ChainMonitoringStatsTest, CountsIncludeExpiredEventsUntilALineIsMade) {
  Stats s("quarion", "Upload", "files", 60s, clock_);
  s.IncrementOK();
  clock_->Advance(2min);
  EXPECT_EQ(s.GetValueOK(), 1u);
  EXPECT_EQ(s.GetLines(), std::vector<std::string>{"quarion Upload files 0 0 0"});
  EXPECT_EQ(s.GetValueOK(), 0u);
}

}  // namespace
}  // namespace quarion::chainmonitoring
