#include "hal/ccutcpclient/bundler.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hal/ccutcpclient/test_sentences.h"
#include "logging/capture.h"

namespace quarion::hal::ccutcpclient {
namespace {

using namespace std::chrono;
using logging::testing::CaptureLog;
using testing::GGA;
using testing::GSA;
using testing::Make;
using testing::RMC;

util::TimePoint At(int ss) { return sys_days{year{2026} / 12 / 14} + hours{10} + minutes{50} + seconds{10 + ss}; }

class BundlerTest : public ::testing::Test {
 protected:
  BundlerTest()
      : bundler_("GNSS1", "2401", logging::Entry().WithField("antenna", "GNSS1"), dedup_,
                 [this](streams::gnss::Measurement m) {
                   got_.push_back(std::move(m));
                   return accept_;
                 }) {}

  void Feed(const std::vector<std::string>& sentences) {
    for (const auto& s : sentences) ASSERT_TRUE(bundler_.Handle(s)) << s;
  }
  // The records with this message, in order.
  std::vector<nlohmann::json> Records(const std::string& message) const {
    std::vector<nlohmann::json> out;
    for (const auto& r : capture_.Json()) {
      if (r["message"] == message) out.push_back(r);
    }
    return out;
  }

  CaptureLog capture_{logging::Level::kDebug};
  logging::LogDeduplicator dedup_;
  std::vector<streams::gnss::Measurement> got_;
  bool accept_ = true;
  NMEABundler bundler_;
};

TEST_F(BundlerTest, GGAJoinsTheRMCAndGSAReceivedSinceThePreviousGGA) {
  Feed({GGA(0), GSA("3", "1.6"), RMC(0, "54.7"), GGA(1), GSA("2", "2.6"), RMC(1, "60.5"), GGA(2)});
  ASSERT_EQ(got_.size(), 2u);

  streams::gnss::Measurement want;
  want.HeadingSpeed = {At(0), 54.7, 18.52};
  want.Position = {"10:50:11Z", 9, 52 + 5.1234 / 60, 5 + 7.5678 / 60, 12.5, streams::gnss::FixQuality{1}, 0.8};
  want.DOP = {0.8, 1.6, 1.4};
  want.Antenna = "GNSS1";
  want.RSU = "2401";
  want.GpsMode = "3D";
  // The coordinates come out of degrees-and-minutes arithmetic: compare them with a tolerance.
  EXPECT_NEAR(got_[0].Position.Latitude, want.Position.Latitude, 1e-12);
  EXPECT_NEAR(got_[0].Position.Longitude, want.Position.Longitude, 1e-12);
  want.Position.Latitude = got_[0].Position.Latitude;
  want.Position.Longitude = got_[0].Position.Longitude;
  EXPECT_EQ(got_[0], want);

  EXPECT_EQ(got_[1].HeadingSpeed.TimeOfMeasurement, At(1));
  EXPECT_DOUBLE_EQ(got_[1].HeadingSpeed.Heading, 60.5);
  EXPECT_EQ(got_[1].Position.Time, "10:50:12Z");
  EXPECT_DOUBLE_EQ(got_[1].DOP.PDOP, 2.6);
  EXPECT_EQ(got_[1].GpsMode, "2D");

  // The first GGA had no RMC before it.
  auto empty = Records("Cannot process NMEA sentence bundle because rmc is empty.");
  ASSERT_EQ(empty.size(), 1u);
  EXPECT_EQ(empty[0]["gga"], GGA(0));
  EXPECT_EQ(empty[0]["level"], "debug");
}

TEST_F(BundlerTest, WithoutGSATheDOPComesFromTheGGA) {
  Feed({RMC(0, "10"), GGA(0, "1.1")});
  ASSERT_EQ(got_.size(), 1u);
  EXPECT_EQ(got_[0].DOP, (streams::gnss::DOP{1.1, 0, 0}));
  EXPECT_EQ(got_[0].GpsMode, "");
  // A newer RMC replaces an older one; the GSA of the previous fix is gone.
  Feed({GSA(), RMC(1, "20"), GGA(1), RMC(2, "30"), RMC(3, "40"), GGA(3)});
  ASSERT_EQ(got_.size(), 3u);
  EXPECT_EQ(got_[1].GpsMode, "3D");
  EXPECT_DOUBLE_EQ(got_[2].HeadingSpeed.Heading, 40);
  EXPECT_EQ(got_[2].GpsMode, "");
}

TEST_F(BundlerTest, InvalidRMCDropsTheBundleAndClearsTheCycle) {
  Feed({GSA(), RMC(0, "10", "V"), GGA(0)});
  EXPECT_TRUE(got_.empty());
  auto failed = Records("Failed to parse rmc");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["level"], "error");
  EXPECT_EQ(failed[0]["nmeaSentence"], RMC(0, "10", "V"));
  EXPECT_EQ(failed[0]["error"], "no valid RMC record");
  EXPECT_EQ(failed[0]["speed"], "{DateTime:2026-12-14T10:50:10.000Z Heading:10 Speed:18.52}");
  // The next cycle starts empty: a lone GGA gives nothing.
  Feed({GGA(1)});
  EXPECT_TRUE(got_.empty());
  EXPECT_EQ(Records("Cannot process NMEA sentence bundle because rmc is empty.").size(), 1u);
}

TEST_F(BundlerTest, BadSentencesAreDroppedAndLogged) {
  const std::string no_position = Make("GPGGA,105010.00,,,,,0,00,99.9,,M,,M,,");
  const std::string bad_checksum = RMC(0, "10").substr(0, RMC(0, "10").size() - 2) + "00";
  const std::string bad_gsa = GSA("1");
  Feed({no_position, bad_checksum, bad_gsa, "garbage*00", Make("GPGSV,1,1,00"), Make("GPVTG,,T,,M,,N,,K,N"),
        Make("GPGLL,,,,,,V,N"), Make("GPTXT,01,01,02,ANTSTATUS=OK"), Make("PGRMC,1"), Make("GNGSV,1,1,00")});
  EXPECT_TRUE(got_.empty());

  // Every sentence that fails (except a GSA) goes through the deduplicator: the first is written
  // at error level, the first repeat is not written.
  auto get_type = Records("GetType failed");
  ASSERT_EQ(get_type.size(), 1u);
  EXPECT_EQ(get_type[0]["level"], "error");
  EXPECT_EQ(get_type[0]["sentence"], no_position);
  EXPECT_EQ(get_type[0]["error"], "nmea: GPGGA invalid latitude: cannot parse [ ], no latitude or longitude");
  EXPECT_EQ(Records("(repeated 2x) [GetType failed]").size(), 1u);  // garbage, at debug level
  EXPECT_EQ(Records("(repeated 2x) [GetType failed]")[0]["level"], "debug");

  for (const auto& s : {no_position, bad_checksum, bad_gsa, std::string("garbage*00")}) {
    EXPECT_EQ(Records("Failed to parse NMEA sentence [" + s + "]").size(), 1u) << s;
  }
  // Four unused types are dropped silently; other unsupported ones get a debug record.
  std::vector<std::string> ignored;
  for (const auto& r : capture_.Json()) {
    std::string msg = r["message"];
    if (msg.starts_with("Ignoring unsupported NMEA sentence")) ignored.push_back(msg);
  }
  EXPECT_EQ(ignored, (std::vector<std::string>{"Ignoring unsupported NMEA sentence [PGRMC]",
                                               "Ignoring unsupported NMEA sentence [GNGSV]"}));

  // The stored state is untouched by the bad sentences: a good bundle still comes through.
  Feed({RMC(1, "10"), GGA(1)});
  EXPECT_EQ(got_.size(), 1u);
}

TEST_F(BundlerTest, GivesUpWhenTheQueueRefuses) {
  accept_ = false;
  EXPECT_TRUE(bundler_.Handle(RMC(0, "10")));
  EXPECT_FALSE(bundler_.Handle(GGA(0)));
}

}  // namespace
}  // namespace quarion::hal::ccutcpclient
