// The road's recorded drive and master data, read by the service's own parts: every fix that the
// CCU stand-in sends must make a measurement that passes the GNSS stream's checks, the loop must be
// seamless (no jump of heading or position when it starts again), and the master data must name
// the antennas that the stand-in serves.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "hal/ccutcpclient/bundler.h"
#include "hal/ccutcpclient/framer.h"
#include "logging/log_deduplicator.h"
#include "logging/logging.h"
#include "masterdata/masterdata.h"
#include "peers/ccu/nmea_drive.h"
#include "streams/gnss/preferred_antenna.h"
#include "streams/gnss/rules.h"
#include "util/clock.h"

namespace quarion::testpeers {
namespace {

using namespace std::chrono;

const std::string kRoadDir = QUARION_ROAD_DIR;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The measurements that the service's framer and bundler make of `bytes`.
std::vector<streams::gnss::Measurement> Bundle(const std::string& bytes) {
  std::vector<streams::gnss::Measurement> out;
  logging::LogDeduplicator dedup;
  hal::ccutcpclient::NMEABundler bundler("GNSS1", "2401", logging::Entry(), dedup, [&](streams::gnss::Measurement m) {
    out.push_back(std::move(m));
    return true;
  });
  hal::ccutcpclient::SentenceFramer framer;
  for (char c : bytes) {
    if (framer.Feed(c) == hal::ccutcpclient::SentenceFramer::Outcome::kSentence) bundler.Handle(framer.Text());
  }
  return out;
}

// Distance in metres between two fixes (small distances).
double Metres(const streams::gnss::Measurement& a, const streams::gnss::Measurement& b) {
  constexpr double kEarth = 6371009;
  double dn = (b.Position.Latitude - a.Position.Latitude) * M_PI / 180 * kEarth;
  double de = (b.Position.Longitude - a.Position.Longitude) * M_PI / 180 * kEarth *
              std::cos(a.Position.Latitude * M_PI / 180);
  return std::hypot(dn, de);
}

TEST(RoadDataTest, EveryFixOfTheDrivePassesTheChecksAndTheLoopIsSeamless) {
  std::string error;
  auto drive = NmeaDrive::Parse(ReadFile(kRoadDir + "/drive.nmea"), &error);
  ASSERT_TRUE(drive) << error;
  ASSERT_GE(drive->size(), 30u);

  // Two laps, one fix a second, as the stand-in sends them.
  const auto start = sys_days{year{2025} / 3 / 1} + hours{23} + minutes{58};
  const size_t n = 2 * drive->size();
  std::string bytes;
  for (size_t i = 0; i < n; ++i) bytes += drive->Stamped(i % drive->size(), start + seconds(i));
  auto fixes = Bundle(bytes);
  ASSERT_EQ(fixes.size(), n);

  util::FakeClock clock(start);
  streams::gnss::ReliableHeadingSelector selector(clock);
  int reliable = 0;
  for (size_t i = 0; i < n; ++i) {
    const auto& m = fixes[i];
    SCOPED_TRACE("fix " + std::to_string(i));
    EXPECT_EQ(m.HeadingSpeed.TimeOfMeasurement, start + seconds(i));
    auto checks = streams::gnss::ValidateAntennaPosition(m);
    EXPECT_TRUE(checks.IsReliable) << ::testing::PrintToString(checks.Errors);
    clock.Set(start + seconds(i));
    auto [ok, reason] = selector.Select(std::nullopt, m);
    // Only the station stop (5 km/h or less) makes the heading unreliable; never a turn or the
    // start of the next lap.
    if (m.HeadingSpeed.Speed > 5.0) {
      EXPECT_TRUE(ok) << reason;
    } else {
      EXPECT_EQ(reason, "stopped (gnss speed)");
    }
    reliable += ok;
    if (i > 0) {
      // No jump: the distance to the previous fix fits the speeds of the two.
      double top = std::max(m.HeadingSpeed.Speed, fixes[i - 1].HeadingSpeed.Speed) / 3.6;
      EXPECT_LE(Metres(fixes[i - 1], m), top + 0.5);
    }
  }
  EXPECT_GT(reliable, static_cast<int>(n / 2));
}

TEST(RoadDataTest, MasterDataNamesBothAntennasWithOffsets) {
  auto records = masterdata::LoadGPSforRSU(kRoadDir + "/masterdata", "2401");
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].Antenna, "GNSS1");
  EXPECT_EQ(records[1].Antenna, "GNSS2");
  // The centre position is computed only with both offsets of the preferred antenna non-zero.
  auto preferred = streams::gnss::ChoosePreferredAntenna(records);
  EXPECT_EQ(preferred.Name, "GNSS1");
  EXPECT_NE(preferred.OffsetX, 0);
  EXPECT_NE(preferred.OffsetY, 0);
}

}  // namespace
}  // namespace quarion::testpeers
