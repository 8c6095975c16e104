/*
 * Checks NmeaDrive and NMEAFramed against hand-built NMEA text. The tests cover checksum framing,
 * rejection with line-numbered errors, epoch cutting in both sentence orders, and exact stamped
 * output. Inputs are built with NMEAFramed, so their checksums are always right unless a test
 * changes them on purpose.
 */
#include "peers/ccu/nmea_drive.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "peers/ccu/fake_ccu.h"

namespace quarion::testpeers {
namespace {

using namespace std::chrono;

system_clock::time_point At(int y, int mo, int d, int h, int mi, int s, milliseconds ms = {}) {
  // Builds a UTC time point from calendar fields with an optional millisecond part, which the
  // stamping test uses to exercise fraction truncation.
  return sys_days{year{y} / mo / d} + hours{h} + minutes{mi} + seconds{s} + ms;
}

TEST(NmeaDriveTest, FramedSentenceCarriesTheXorOfTheBody) {
  // The textbook GGA example and its published checksum.
  EXPECT_EQ(NMEAFramed("GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,"),
            "$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*47");
  // An empty body XORs to zero, giving "$*00".
  EXPECT_EQ(NMEAFramed(""), "$*00");
}

TEST(NmeaDriveTest, RefusesWhatIsNoSentence) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"", "no NMEA sentence"},
      {"# only a comment\n\n", "no NMEA sentence"},
      {"$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*48\n", "line 1: wrong checksum, want 47"},
      {"# a comment\nGPGGA,123519*47\n", "line 2: not an NMEA sentence"},
      {"$GPGSA,A,3\n", "line 1: not an NMEA sentence"},
      {"$GPGSA,A,3*4\n", "line 1: not an NMEA sentence"},
      {"$GPGSA,A,3*4G\n", "line 1: not an NMEA sentence"},
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_FALSE(NmeaDrive::Parse(c.text, &error)) << c.text;
    // Only the start of the error is compared, so the explanatory tail of the message may change.
    EXPECT_EQ(error.substr(0, c.error.size()), c.error) << c.text;
  }
}

TEST(NmeaDriveTest, CutsEpochsAtEveryNewTimeOfDayInEitherSentenceOrder) {
  const std::string rmc_first = NMEAFramed("GPRMC,080000.00,A,5205.1,N,00507.5,E,10.0,90.0,140524,,,A") + "\r\n" +
                                NMEAFramed("GPGSA,A,3,01,02,03,,,,,,,,,,1.6,0.8,1.4") + "\n" +
                                NMEAFramed("GPGGA,080000.00,5205.1,N,00507.5,E,1,09,0.8,3.5,M,47.0,M,,") + "\n" +
                                NMEAFramed("GPRMC,080001.00,A,5205.2,N,00507.5,E,10.0,90.0,140524,,,A") + "\n" +
                                NMEAFramed("GPGSA,A,3,01,02,03,,,,,,,,,,1.6,0.8,1.4") + "\n" +
                                NMEAFramed("GPGGA,080001.00,5205.2,N,00507.5,E,1,09,0.8,3.5,M,47.0,M,,") + "\n";
  std::string error;
  auto drive = NmeaDrive::Parse(rmc_first, &error);
  ASSERT_TRUE(drive) << error;
  // RMC then GGA at 080000 form one epoch, and the 080001 pair forms the second.
  EXPECT_EQ(drive->size(), 2u);

  // A receiver that sends GGA first: a GSA without a time stays with the fix before it.
  const std::string gga_first = NMEAFramed("GPGGA,080000.00,5205.1,N,00507.5,E,1,09,0.8,3.5,M,47.0,M,,") + "\n" +
                                NMEAFramed("GPGSA,A,3,01,02,03,,,,,,,,,,1.6,0.8,1.4") + "\n" +
                                NMEAFramed("GPRMC,080000.00,A,5205.1,N,00507.5,E,10.0,90.0,140524,,,A") + "\n" +
                                NMEAFramed("GPGGA,080001.00,5205.2,N,00507.5,E,1,09,0.8,3.5,M,47.0,M,,") + "\n" +
                                NMEAFramed("GPRMC,080001.00,A,5205.2,N,00507.5,E,10.0,90.0,140524,,,A") + "\n" +
                                NMEAFramed("GPGGA,080002.00,5205.3,N,00507.5,E,1,09,0.8,3.5,M,47.0,M,,") + "\n";
  drive = NmeaDrive::Parse(gga_first, &error);
  ASSERT_TRUE(drive) << error;
  // With GGA first, the untimed GSA and the matching RMC stay in the 080000 epoch. The 080001 and
  // 080002 GGAs each open a new epoch: three in all.
  ASSERT_EQ(drive->size(), 3u);
  auto first = drive->Stamped(0, At(2024, 5, 14, 8, 0, 0));
  EXPECT_NE(first.find("$GPGGA,080000.00,"), std::string::npos) << first;
  EXPECT_NE(first.find("$GPGSA,"), std::string::npos) << first;
  EXPECT_NE(first.find("$GPRMC,080000.00,"), std::string::npos) << first;
}

TEST(NmeaDriveTest, StampsTimeAndDateAndWritesTheChecksumsAnew) {
  const std::string text = NMEAFramed("GPRMC,235959.50,A,5205.1,N,00507.5,E,10.0,90.0,311223,,,A") + "\n" +
                           NMEAFramed("GPGSA,A,3,01,02,03,,,,,,,,,,1.6,0.8,1.4") + "\n" +
                           NMEAFramed("GPGGA,235959.50,5205.1,N,00507.5,E,1,09,0.8,3.5,M,47.0,M,,") + "\n" +
                           NMEAFramed("GPGLL,5205.1,N,00507.5,E,235959.5,A,A") + "\n" +
                           NMEAFramed("GPZDA,235959.500,31,12,2023,00,00") + "\n" +
                           NMEAFramed("PGRME,15.0,M,45.0,M,25.0,M") + "\n";
  std::string error;
  auto drive = NmeaDrive::Parse(text, &error);
  ASSERT_TRUE(drive) << error;
  ASSERT_EQ(drive->size(), 1u);
  // At 04:05:06.789, two recorded fraction digits give ".78", GLL's one gives ".7" and ZDA's three
  // give ".789". The RMC date becomes 030225 and ZDA 03,02,2025. PGRME, being proprietary, is
  // passed through with only its frame rewritten.
  EXPECT_EQ(drive->Stamped(0, At(2025, 2, 3, 4, 5, 6, milliseconds(789))),
            NMEAFramed("GPRMC,040506.78,A,5205.1,N,00507.5,E,10.0,90.0,030225,,,A") + "\r\n" +
                NMEAFramed("GPGSA,A,3,01,02,03,,,,,,,,,,1.6,0.8,1.4") + "\r\n" +
                NMEAFramed("GPGGA,040506.78,5205.1,N,00507.5,E,1,09,0.8,3.5,M,47.0,M,,") + "\r\n" +
                NMEAFramed("GPGLL,5205.1,N,00507.5,E,040506.7,A,A") + "\r\n" +
                NMEAFramed("GPZDA,040506.789,03,02,2025,00,00") + "\r\n" +
                NMEAFramed("PGRME,15.0,M,45.0,M,25.0,M") + "\r\n");
}

}  // namespace
}  // namespace quarion::testpeers
