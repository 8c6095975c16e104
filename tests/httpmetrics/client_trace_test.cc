/*
 * Tests the client trace, which turns the timestamps of one HTTP request into a sample in a chain
 * monitoring histogram named by title and status class. The duration starts at DNS start if set,
 * else at connect start, else at got-connection, and ends at EndAt or at the clock's time in End.
 * The fixture's clock starts at a fixed offset, and T gives times relative to it.
 */
#include "httpmetrics/client_trace.h"

#include <gtest/gtest.h>

namespace quarion::httpmetrics {
namespace {

using namespace std::chrono_literals;

class ClientTraceTest : public ::testing::Test {
 protected:
  std::shared_ptr<util::FakeClock> clock_ = std::make_shared<util::FakeClock>(util::TimePoint{} + 1000h);
  std::shared_ptr<chainmonitoring::ChainMonitoring> cm_ = chainmonitoring::ChainMonitoring::New(clock_);
  util::TimePoint T(util::Duration d) const { return clock_->Now() + d; }

  // Checks that the title exists first, so an absent metric gives an empty vector.
  std::vector<double> Samples(const std::string& title) {
    for (const auto& m : cm_->GetGenericMetrics()) {
      if (m->GetTitle() == title) return cm_->Histogram(title)->GetValues();
    }
    return {};
  }
  bool Has(const std::string& title) {
    for (const auto& m : cm_->GetGenericMetrics()) {
      if (m->GetTitle() == title) return true;
    }
    return false;
  }
};

TEST_F(ClientTraceTest, NewConnectionIsTimedFromNameResolution) {
  auto trace = WithClientTrace(cm_, "ITRestClient", *clock_);
  ASSERT_TRUE(trace.ok());
  auto& t = **trace;
  t.DNSStart(T(0ms));
  t.DNSDone(T(2ms));
  t.ConnectStart(T(3ms));  // name resolution set t1 already
  t.ConnectDone(T(5ms));
  t.GotConn(T(5ms));
  // From 0 to 38.7ms gives a duration of 38700us, but the histogram gets 38, so samples are whole
  // milliseconds with the fraction dropped.
  ASSERT_FALSE(t.EndAt(T(38700us), 204, "/v1/gnssdata"));
  EXPECT_TRUE(t.IsSuccess());
  EXPECT_EQ(*t.GetDuration(), 38700us);
  EXPECT_EQ(Samples("ITRestClient_2xx"), std::vector<double>{38});
}

TEST_F(ClientTraceTest, DurationFallsBackToConnectThenToConnectionObtained) {
  {
    auto t = WithClientTrace(cm_, "T", *clock_).value();
    t->ConnectStart(T(10ms));
    t->ConnectDone(T(12ms));
    t->GotConn(T(12ms));
    ASSERT_FALSE(t->EndAt(T(30ms), 500, "/"));
    // With no DNS step the duration runs from connect start, 10ms to 30ms, giving 20.
    EXPECT_EQ(*t->GetDuration(), 20ms);
  }
  {
    auto t = WithClientTrace(cm_, "T", *clock_).value();
    t->GotConn(T(100ms));  // a reused connection
    ASSERT_FALSE(t->EndAt(T(107ms), 404, "/"));
    // A reused connection is timed from GotConn: 100ms to 107ms gives 7, filed under 4xx, which
    // does not count as success.
    EXPECT_EQ(*t->GetDuration(), 7ms);
    EXPECT_FALSE(t->IsSuccess());
  }
  EXPECT_EQ(Samples("T_5xx"), std::vector<double>{20});
  EXPECT_EQ(Samples("T_4xx"), std::vector<double>{7});
}

TEST_F(ClientTraceTest, UnattributableSamplesAreDroppedWithTheReason) {
  auto t = WithClientTrace(cm_, "ITRestClient", *clock_).value();
  // Before any end time is recorded there is no duration, only this error.
  EXPECT_EQ(t->GetDuration().error().Text(), "cannot calculate duration from zero end time");
  t->GotConn(T(0ms));
  // A 302 is refused, so nothing is recorded and no metric is created.
  EXPECT_EQ(t->EndAt(T(5ms), 302, "/x").Text(), "not interested in response code 302");
  EXPECT_FALSE(t->IsSuccess());
  EXPECT_TRUE(cm_->GetGenericMetrics().empty());
}

TEST_F(ClientTraceTest, MatchedPatternBecomesPartOfTheTitle) {
  auto pm = std::make_shared<PathPatternMatcher>();
  ASSERT_FALSE(pm->AddPattern("/v1/{id}"));
  auto t = WithPatternMatchingClientTrace(cm_, "Client", pm, *clock_).value();
  t->GotConn(T(0ms));
  ASSERT_FALSE(t->EndAt(T(3ms), 200, "/v1/42"));
  // The matched pattern "/v1/{id}" adds "_v1_id" to the title, braces dropped.
  EXPECT_EQ(Samples("Client_v1_id_2xx"), std::vector<double>{3});

  auto u = WithPatternMatchingClientTrace(cm_, "Client", pm, *clock_).value();
  u->GotConn(T(0ms));
  // A path matching no pattern is refused with this error.
  EXPECT_EQ(u->EndAt(T(3ms), 200, "/v2").Text(), "path \"/v2\" cannot be matched to a pattern");
}

TEST_F(ClientTraceTest, ConstructionErrors) {
  EXPECT_EQ(WithClientTrace(nullptr, "T").error().Text(), "invalid cm instance, must not be nil");
  // Empty titles, titles with blanks and titles with a slash are all refused.
  for (const char* title : {"", "with blank", "a/b"}) {
    EXPECT_EQ(WithClientTrace(cm_, title).error().Text(), "invalid title name, contains spaces or special characters")
        << title;
  }
}

TEST_F(ClientTraceTest, EndUsesTheClock) {
  auto t = WithClientTrace(cm_, "Clocked", *clock_).value();
  t->DNSStart(clock_->Now());
  clock_->Advance(12ms);
  ASSERT_FALSE(t->End(201, "/"));
  // End takes the clock's current time: 12ms after DNS start gives 12, under 2xx only.
  EXPECT_EQ(Samples("Clocked_2xx"), std::vector<double>{12});
  EXPECT_FALSE(Has("Clocked_4xx"));
}

}  // namespace
}  // namespace quarion::httpmetrics
