#include "hal/ccutcpclient/bundler.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hal/ccutcpclient/test_sentences.h"
#include "logging/capture.h"
#include "streams/gnss/fix_processor.h"
#include "util/clock.h"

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

TEST_F(BundlerTest, GGABeforeRMCJoinsTheSentencesOfOneSecond) {
  Feed({GGA(0), GSA("3", "1.6"), RMC(0, "54.7"), GGA(1), GSA("2", "2.6"), RMC(1, "60.5"), GGA(2)});
  ASSERT_EQ(got_.size(), 2u);

  streams::gnss::Measurement want;
  want.HeadingSpeed = {At(0), 54.7, 18.52};
  want.Position = {"10:50:10Z", 9, 52 + 5.1234 / 60, 5 + 7.5678 / 60, 12.5, streams::gnss::FixQuality{1}, 0.8};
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
  EXPECT_EQ(got_[1].Position.Time, "10:50:11Z");
  EXPECT_DOUBLE_EQ(got_[1].DOP.PDOP, 2.6);
  EXPECT_EQ(got_[1].GpsMode, "2D");
  // The last GGA waits for the RMC of its second: nothing is dropped yet.
  EXPECT_TRUE(Records("Cannot process NMEA sentence bundle because rmc is empty.").empty());
}

// Every measurement joins a position and a time of one second, whichever order the receiver
// sends in and whichever sentence goes missing; the GSA joins only the cycle it came with, and a
// cycle whose GSA was lost has none.
TEST_F(BundlerTest, NeverJoinsSentencesOfDifferentSeconds) {
  // The GSA of second `ss` carries PDOP ss + 1, so a test can see which cycle it came with.
  auto gsa = [](int ss) { return GSA("3", std::to_string(ss + 1) + ".0"); };
  struct Case {
    std::string name;
    std::vector<std::string> sentences;
    std::vector<int> want_seconds;  // the second of each measurement, in order
    std::vector<int> without_gsa;   // the seconds whose measurement has no GSA (it was lost)
    std::string dropped_message;  // the debug record of the unmatched sentence; empty: none
    std::string dropped_field;
    std::string dropped_sentence;
  };
  const std::string rmc_empty = "Cannot process NMEA sentence bundle because rmc is empty.";
  const std::string gga_empty = "Cannot process NMEA sentence bundle because gga is empty.";
  const Case cases[] = {
      {"RMC first",
       {RMC(0, "1"), gsa(0), GGA(0), RMC(1, "2"), gsa(1), GGA(1), RMC(2, "3"), gsa(2), GGA(2)},
       {0, 1, 2}, {}, "", "", ""},
      {"GGA first",
       {GGA(0), gsa(0), RMC(0, "1"), GGA(1), gsa(1), RMC(1, "2"), GGA(2), gsa(2), RMC(2, "3")},
       {0, 1, 2}, {}, "", "", ""},
      {"GSA first",
       {gsa(0), RMC(0, "1"), GGA(0), gsa(1), RMC(1, "2"), GGA(1), gsa(2), RMC(2, "3"), GGA(2)},
       {0, 1, 2}, {}, "", "", ""},
      {"GSA first, then GGA",
       {gsa(0), GGA(0), RMC(0, "1"), gsa(1), GGA(1), RMC(1, "2")},
       {0, 1}, {}, "", "", ""},
      {"RMC first, RMC lost",
       {RMC(0, "1"), gsa(0), GGA(0), gsa(1), GGA(1), RMC(2, "3"), gsa(2), GGA(2)},
       {0, 2}, {},
       rmc_empty, "gga", GGA(1)},
      {"GGA first, RMC lost",
       {GGA(0), gsa(0), RMC(0, "1"), GGA(1), gsa(1), GGA(2), gsa(2), RMC(2, "3")},
       {0, 2}, {},
       rmc_empty, "gga", GGA(1)},
      {"GSA first, RMC lost",
       {gsa(0), RMC(0, "1"), GGA(0), gsa(1), GGA(1), gsa(2), RMC(2, "3"), GGA(2),
        gsa(3), RMC(3, "4"), GGA(3)},
       {0, 2, 3}, {},
       rmc_empty, "gga", GGA(1)},
      {"RMC first, GGA lost",
       {RMC(0, "1"), gsa(0), GGA(0), RMC(1, "2"), gsa(1), RMC(2, "3"), gsa(2), GGA(2)},
       {0, 2}, {},
       gga_empty, "rmc", RMC(1, "2")},
      {"GGA first, GGA lost",
       {GGA(0), gsa(0), RMC(0, "1"), gsa(1), RMC(1, "2"), GGA(2), gsa(2), RMC(2, "3")},
       {0, 2}, {},
       gga_empty, "rmc", RMC(1, "2")},
      {"GSA first, GGA lost",
       {gsa(0), RMC(0, "1"), GGA(0), gsa(1), RMC(1, "2"), gsa(2), RMC(2, "3"), GGA(2),
        gsa(3), RMC(3, "4"), GGA(3)},
       {0, 2, 3}, {},
       gga_empty, "rmc", RMC(1, "2")},
      {"GGA first, GSA lost",
       {GGA(0), gsa(0), RMC(0, "1"), GGA(1), RMC(1, "2"), GGA(2), gsa(2), RMC(2, "3")},
       {0, 1, 2}, {1}, "", "", ""},
      {"GSA first, GSA lost",
       {gsa(0), RMC(0, "1"), GGA(0), RMC(1, "2"), GGA(1), gsa(2), RMC(2, "3"), GGA(2)},
       {0, 1, 2}, {1}, "", "", ""},
      // The GSA that came before the dropped RMC was of the dropped cycle; the next cycle lost its own.
      {"GSA first, GGA and the next GSA lost",
       {gsa(0), RMC(0, "1"), GGA(0), gsa(1), RMC(1, "2"), RMC(2, "3"), GGA(2),
        gsa(3), RMC(3, "4"), GGA(3)},
       {0, 2, 3}, {2},
       gga_empty, "rmc", RMC(1, "2")},
      // A receiver that sends its GSA after the GGA and RMC: the GSA goes with the next measurement.
      {"GSA last, GGA lost",
       {RMC(0, "1"), GGA(0), gsa(1), RMC(1, "2"), gsa(2), RMC(2, "3"), GGA(2), gsa(3), RMC(3, "4"), GGA(3)},
       {0, 2, 3}, {0},
       gga_empty, "rmc", RMC(1, "2")},
      {"GSA last, RMC lost",
       {RMC(0, "1"), GGA(0), gsa(1), GGA(1), gsa(2), RMC(2, "3"), GGA(2), gsa(3), RMC(3, "4"), GGA(3)},
       {0, 2, 3}, {0},
       rmc_empty, "gga", GGA(1)},
      {"an RMC of another second in between",
       {GGA(0), RMC(1, "2"), gsa(1), GGA(1), RMC(0, "1")},
       {1}, {},
       rmc_empty, "gga", GGA(0)},
  };
  for (const auto& c : cases) {
    CaptureLog capture(logging::Level::kDebug);
    got_.clear();
    NMEABundler bundler("GNSS1", "2401", logging::Entry(), dedup_, [this](streams::gnss::Measurement m) {
      got_.push_back(std::move(m));
      return true;
    });
    for (const auto& s : c.sentences) ASSERT_TRUE(bundler.Handle(s)) << c.name << ": " << s;

    std::vector<int> seconds;
    for (const auto& m : got_) {
      // The time of day of the position is the time of day of the measurement.
      const auto t = m.HeadingSpeed.TimeOfMeasurement;
      const std::chrono::hh_mm_ss hms{t - floor<days>(t)};
      char text[16];
      std::snprintf(text, sizeof text, "%02d:%02d:%02dZ", static_cast<int>(hms.hours().count()),
                    static_cast<int>(hms.minutes().count()), static_cast<int>(hms.seconds().count()));
      EXPECT_EQ(m.Position.Time, text) << c.name;
      const int ss = static_cast<int>(hms.seconds().count()) - 10;
      seconds.push_back(ss);
      // The GSA of the same cycle, never one of an earlier second; without it, the GGA's HDOP.
      const bool lost = std::ranges::find(c.without_gsa, ss) != c.without_gsa.end();
      const streams::gnss::DOP want_dop = lost ? streams::gnss::DOP{0.8, 0, 0} : streams::gnss::DOP{0.8, ss + 1.0, 1.4};
      EXPECT_EQ(streams::gnss::ToString(m.DOP), streams::gnss::ToString(want_dop))
          << c.name << " second " << ss;
      EXPECT_EQ(m.GpsMode, lost ? "" : "3D") << c.name << " second " << ss;
    }
    EXPECT_EQ(seconds, c.want_seconds) << c.name;

    std::vector<nlohmann::json> dropped;
    for (const auto& r : capture.Json()) {
      if (r["message"] == rmc_empty || r["message"] == gga_empty) dropped.push_back(r);
    }
    if (c.dropped_message.empty()) {
      EXPECT_TRUE(dropped.empty()) << c.name;
    } else {
      ASSERT_EQ(dropped.size(), 1u) << c.name;
      EXPECT_EQ(dropped[0]["message"], c.dropped_message) << c.name;
      EXPECT_EQ(dropped[0][c.dropped_field], c.dropped_sentence) << c.name;
      EXPECT_EQ(dropped[0]["level"], "debug") << c.name;
    }
  }
}

TEST_F(BundlerTest, SentencesWithoutATimeAreNeverJoined) {
  const std::string gga = Make("GPGGA,,5205.1234,N,00507.5678,E,1,09,0.8,12.5,M,47.0,M,,");
  const std::string rmc = Make("GPRMC,,A,5205.1234,N,00507.5678,E,10.0,54.7,141226,,,A");
  Feed({gga, GSA(), rmc, GGA(0)});
  EXPECT_TRUE(got_.empty());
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
  // The next cycle starts empty: a lone GGA gives nothing, and the GSA of the dropped cycle does
  // not join the next one.
  Feed({GGA(1), GGA(2)});
  EXPECT_TRUE(got_.empty());
  EXPECT_EQ(Records("Cannot process NMEA sentence bundle because rmc is empty.").size(), 1u);
  Feed({RMC(2, "20")});
  ASSERT_EQ(got_.size(), 1u);
  EXPECT_EQ(got_[0].GpsMode, "");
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

// An RMC whose course field is empty reads as heading 0. Such a heading must never go out as
// reliable, even when everything else about the fix is good.
TEST_F(BundlerTest, AnEmptyCourseIsNeverAReliableHeading) {
  Feed({RMC(0, ""), GSA(), GGA(0), RMC(1, "0.0"), GSA(), GGA(1)});
  ASSERT_EQ(got_.size(), 2u);
  EXPECT_DOUBLE_EQ(got_[0].HeadingSpeed.Heading, 0);

  // Moving at 18.52 km/h with a good 3D position, one second ago: with a course, the heading is
  // reliable; without one, it is not.
  struct Case {
    std::string name;
    const streams::gnss::Measurement& fix;
    bool want_reliable;
  };
  const Case cases[] = {{"empty course", got_[0], false}, {"course 0", got_[1], true}};
  for (const auto& c : cases) {
    util::FakeClock clock(c.fix.HeadingSpeed.TimeOfMeasurement + seconds(1));
    streams::gnss::FixProcessor processor(streams::gnss::PreferredAntenna{}, {}, clock);
    auto e = processor.OnFix(c.fix);
    EXPECT_TRUE(e.PositionValidationResult.IsReliable) << c.name;
    EXPECT_EQ(e.IsReliableHeading, c.want_reliable) << c.name;
    EXPECT_EQ(e.ReliableHeadingFailureReason.empty(), c.want_reliable) << c.name;
  }
}

TEST_F(BundlerTest, GivesUpWhenTheQueueRefuses) {
  accept_ = false;
  EXPECT_TRUE(bundler_.Handle(RMC(0, "10")));
  EXPECT_FALSE(bundler_.Handle(GGA(0)));
}

}  // namespace
}  // namespace quarion::hal::ccutcpclient
