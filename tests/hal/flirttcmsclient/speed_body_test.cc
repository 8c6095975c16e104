/*
 * Checks the two helpers behind the speed put. ParseSpeed reads SNMP text as a 32-bit float and
 * widens it to a double, returning no value for text it refuses. BuildSpeedOverGroundForIT builds
 * the JSON body from a rolling stock number, a speed and a clock.
 */
#include "hal/flirttcmsclient/speed_body.h"

#include <cmath>

#include <gtest/gtest.h>

namespace quarion::hal::flirttcmsclient {
namespace {

TEST(ParseSpeed, ReadsA32BitNumberWidenedTo64Bits) {
  struct Case {
    std::string text;
    std::optional<double> want;
  };
  // Only plain numbers with at most one leading sign are accepted. Blanks on either side, a comma
  // as the decimal mark and doubled signs are all refused, and so is 1e39, which is finite as a
  // double but past the float range.
  const Case cases[] = {
      {"12.34", static_cast<double>(12.34f)},
      {"0", 0.0},
      {"-3.5", -3.5},
      {"+7", 7.0},
      {"1e2", 100.0},
      {"  12", std::nullopt},  // no blanks
      {"12 ", std::nullopt},
      {"12,5", std::nullopt},
      {"", std::nullopt},
      {"abc", std::nullopt},
      {"--1", std::nullopt},
      {"+-1", std::nullopt},
      {"1e39", std::nullopt},  // beyond the 32-bit range
      // Not a finite number: no speed.
      {"nan", std::nullopt},
      {"NaN", std::nullopt},
      {"-nan", std::nullopt},
      {"inf", std::nullopt},
      {"-inf", std::nullopt},
      {"Infinity", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = ParseSpeed(c.text);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << "\"" << c.text << "\"";
    if (c.want) {
      EXPECT_EQ(*got, *c.want) << "\"" << c.text << "\"";
    }
  }
  // The widened value is the 32-bit one, not the nearest 64-bit one.
  EXPECT_NE(*ParseSpeed("12.34"), 12.34);
}

TEST(BuildSpeedOverGroundForIT, KeysInOrderSpeedWithOneDecimal) {
  // Both timeOfGeneration and timeOfMeasurement come from this one clock reading, so the expected
  // dump shows the same stamp twice.
  util::FakeClock clock(util::TimePoint{} + std::chrono::milliseconds(1699613430123));  // 2023-11-10T10:50:30.123Z
  auto body = BuildSpeedOverGroundForIT("94840001", static_cast<double>(12.34f), clock);
  EXPECT_EQ(body.dump(),
            R"({"QVD-Header":{"rollingStockNumber":"94840001","timeOfGeneration":"2023-11-10T10:50:30.123Z"},)"
            R"("SpeedOverGroundValues":{"rollingStockSpeedOverGround":"12.3",)"
            R"("MeasurementMetaData":{"source":"TCMS","timeOfMeasurement":"2023-11-10T10:50:30.123Z"}}})");
  struct Case {
    double speed;
    const char* text;
  };
  // Rounding to one decimal: -1.25 is exact in binary and comes out as "-1.2", while 99.95 is
  // stored just above itself and carries over to "100.0". A whole number such as 5 still gets
  // ".0".
  for (const Case& c : {Case{0, "0.0"}, Case{-1.25, "-1.2"}, Case{99.95, "100.0"}, Case{5, "5.0"}}) {
    EXPECT_EQ(BuildSpeedOverGroundForIT("x", c.speed, clock)["SpeedOverGroundValues"]["rollingStockSpeedOverGround"],
              c.text);
  }
}

}  // namespace
}  // namespace quarion::hal::flirttcmsclient
