/*
 * Tests FixProcessor. OnFix passes the raw fix to the REST sender and an enriched fix to the AMQP
 * sender, stamps both with the clock's time, and returns the enriched fix. Enrichment adds a
 * centre position computed from the preferred antenna's offsets, a position validation result, and
 * heading reliability. Heading reliability depends on that validation, on the near-stop state last
 * given to OnNearStop, and on speed. The fixture's Recording senders store every call and make the
 * AMQP sender return amqp_error_.
 */
#include "streams/gnss/fix_processor.h"

#include <vector>

#include <gtest/gtest.h>

#include "logging/capture.h"

namespace quarion::streams::gnss {
namespace {

using namespace std::chrono;
using logging::testing::CaptureLog;

const util::TimePoint kNow = sys_days{year{2026} / 12 / 14} + hours{10};

// Defaults give a fast 3D fix with 9 satellites, so position validation passes unless a test
// changes a field.
Measurement Fix(const std::string& antenna, double speed = 50, double heading = 0) {
  Measurement m;
  m.HeadingSpeed = {kNow, heading, speed};
  m.Position = {"10:00:00Z", 9, 52.0, 5.0, 10, FixQuality{1}, 0.8};
  m.DOP = {0.8, 1.6, 1.4};
  m.Antenna = antenna;
  m.RSU = "2401";
  m.GpsMode = "3D";
  return m;
}

class FixProcessorTest : public ::testing::Test {
 protected:
  Senders Recording() {
    return Senders{[this](const EnrichedMeasurement& e, util::TimePoint t) {
                     amqp_.push_back(e);
                     amqp_times_.push_back(t);
                     return amqp_error_;
                   },
                   [this](const Measurement& m, util::TimePoint t) {
                     rest_.push_back(m);
                     rest_times_.push_back(t);
                   }};
  }

  // Trace level captures everything, so any record absent from the capture was never written at
  // all.
  CaptureLog capture_{logging::Level::kTrace};
  util::FakeClock clock_{kNow};
  std::vector<EnrichedMeasurement> amqp_;
  std::vector<util::TimePoint> amqp_times_;
  std::vector<Measurement> rest_;
  std::vector<util::TimePoint> rest_times_;
  util::Error amqp_error_;
};

TEST_F(FixProcessorTest, CentreFromThePreferredAntennasOffsetsForEitherAntenna) {
  FixProcessor p(PreferredAntenna{"GNSS1", 1000, 1000, 0.5}, Recording(), clock_);
  p.OnNearStop(false);  // valid, rolling
  EnrichedMeasurement e = p.OnFix(Fix("GNSS2"));

  ASSERT_EQ(rest_.size(), 1u);
  EXPECT_EQ(rest_[0], Fix("GNSS2"));  // the raw fix
  ASSERT_EQ(amqp_.size(), 1u);
  EXPECT_EQ(rest_times_[0], kNow);
  EXPECT_EQ(amqp_times_[0], kNow);
  EXPECT_FALSE(e.IsPreferredAntenna);
  ASSERT_TRUE(e.CalculatedPosition.has_value());
  EXPECT_EQ(e.CalculatedPosition->Type, PositionType::kCenter);
  EXPECT_EQ(e.CalculatedPosition->Time, "10:00:00Z");
  // The expected centre uses GNSS1's offsets and heading 0, so a fix from GNSS2 is placed using
  // the preferred antenna's geometry.
  auto [lat, lon] = CalculateCenterPosition(1000, 1000, "cab1", 52.0, 5.0, 0);
  EXPECT_DOUBLE_EQ(e.CalculatedPosition->Latitude, lat);
  EXPECT_DOUBLE_EQ(e.CalculatedPosition->Longitude, lon);
  EXPECT_TRUE(e.PositionValidationResult.IsReliable);
  EXPECT_TRUE(e.IsReliableHeading);  // heading 0 against the start state (heading 0): no turn
  EXPECT_TRUE(p.OnFix(Fix("GNSS1")).IsPreferredAntenna);
}

TEST_F(FixProcessorTest, OneOffsetZeroGivesNoCentre) {
  // A zero offset on one axis yields no centre position.
  FixProcessor p(PreferredAntenna{"GNSS1", 1000, 0, 0.5}, Recording(), clock_);
  EXPECT_FALSE(p.OnFix(Fix("GNSS1")).CalculatedPosition.has_value());
}

TEST_F(FixProcessorTest, HeadingRules) {
  FixProcessor p(PreferredAntenna{}, Recording(), clock_);
  // An unreliable position makes the heading unreliable without a reason.
  Measurement bad = Fix("GNSS1");
  // Two satellites produce the LOSAT error and an unreliable position.
  bad.Position.Satellites = 2;
  EnrichedMeasurement e = p.OnFix(bad);
  EXPECT_FALSE(e.IsReliableHeading);
  EXPECT_EQ(e.ReliableHeadingFailureReason, "");
  EXPECT_EQ(e.PositionValidationResult.Errors, std::vector<std::string>{"LOSAT"});

  // No near-stop state yet and a slow train.
  e = p.OnFix(Fix("GNSS1", 4.9));
  EXPECT_FALSE(e.IsReliableHeading);
  EXPECT_EQ(e.ReliableHeadingFailureReason, "stopped (gnss speed)");
  // A valid near-stop "stopped" state takes precedence over speed and gives its own reason.
  p.OnNearStop(true);
  EXPECT_EQ(p.OnFix(Fix("GNSS1", 4.9)).ReliableHeadingFailureReason, "stopped (nearstop)");
  // Valid and rolling: the slow fix's heading is reliable.
  p.OnNearStop(false);
  EXPECT_TRUE(p.OnFix(Fix("GNSS1", 4.9)).IsReliableHeading);
  // Invalid again: the speed rule applies once more.
  p.OnNearStop(std::nullopt);
  EXPECT_EQ(p.OnFix(Fix("GNSS1", 4.9)).ReliableHeadingFailureReason, "stopped (gnss speed)");
}

TEST_F(FixProcessorTest, FailedAMQPSendIsLoggedThroughTheDeduplicator) {
  amqp_error_ = util::Error::New("error while sending: no link");
  FixProcessor p(PreferredAntenna{}, Recording(), clock_);
  p.OnFix(Fix("GNSS1"));
  p.OnFix(Fix("GNSS1"));
  std::vector<nlohmann::json> failed;
  for (const auto& r : capture_.Json()) {
    if (r["message"] == "Failed to send GNSSDATA to AMQP.") failed.push_back(r);
  }
  ASSERT_EQ(failed.size(), 1u);  // the first repeat is not written
  EXPECT_EQ(failed[0]["level"], "error");
  EXPECT_EQ(failed[0]["error"], "error while sending: no link");
  EXPECT_EQ(failed[0]["sensor"], "gnss");
  EXPECT_TRUE(failed[0]["measurement"].get<std::string>().starts_with("{Measurement:{HeadingSpeed:"));
  EXPECT_EQ(rest_.size(), 2u);  // REST goes on regardless
}

TEST_F(FixProcessorTest, AbsentSendersAreSkipped) {
  // Empty Senders: OnFix still returns the enrichment with nothing sent.
  FixProcessor p(PreferredAntenna{}, Senders{}, clock_);
  EXPECT_TRUE(p.OnFix(Fix("GNSS1")).PositionValidationResult.IsReliable);
}

}  // namespace
}  // namespace quarion::streams::gnss
