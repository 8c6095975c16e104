/*
 * Tests the GNSS rules. ValidateAntennaPosition sets error codes, and CalculateCenterPosition
 * moves the antenna position by the antenna's offsets on the vehicle. CalcAngularAcceleration
 * gives degrees of heading change per second, and ReliableHeadingSelector decides whether a fix's
 * heading can be trusted. GoodFix returns a measurement that every rule accepts, and each table
 * case changes one copy of it.
 */
#include "streams/gnss/rules.h"

#include <cmath>
#include <numbers>

#include <gtest/gtest.h>

namespace quarion::streams::gnss {
namespace {

using namespace std::chrono;

Measurement GoodFix() {
  Measurement m;
  m.HeadingSpeed = {sys_days{year{2026} / 12 / 14} + hours{10}, 90, 50};
  m.Position = {"10:00:00Z", 9, 52.1, 5.1, 10, FixQuality{1}, 0.8};
  m.DOP = {0.8, 1.6, 1.4};
  m.Antenna = "GNSS1";
  m.RSU = "2401";
  m.GpsMode = "3D";
  return m;
}

TEST(ValidateAntennaPositionTest, Table) {
  struct Case {
    std::string name;
    std::function<void(Measurement&)> change;
    std::vector<std::string> want;
  };
  // Errors come in the fixed order NoFix, LOSAT, NOFIXQUALITY, HIHDOP. NoFix appears for an empty
  // or "NoFix" GPS mode. LOSAT appears at 2 satellites but not at 3. HIHDOP appears at a Position
  // HDOP of 3.0 but not at 2.999, and the DOP block's HDOP is not checked.
  const Case cases[] = {
      {"good", [](Measurement&) {}, {}},
      {"poor fix without GSA",
       [](Measurement& m) {
         m.GpsMode = "";
         m.Position.Satellites = 2;
         m.Position.FixQuality = FixQuality{0};
         m.Position.HDOP = 3.0;
       },
       {"NoFix", "LOSAT", "NOFIXQUALITY", "HIHDOP"}},
      {"poor fix in 3D",
       [](Measurement& m) {
         m.Position.Satellites = 2;
         m.Position.FixQuality = FixQuality{0};
         m.Position.HDOP = 3.0;
       },
       {"LOSAT", "NOFIXQUALITY", "HIHDOP"}},
      {"NoFix mode", [](Measurement& m) { m.GpsMode = "NoFix"; }, {"NoFix"}},
      {"three satellites", [](Measurement& m) { m.Position.Satellites = 3; }, {}},
      {"HDOP just below 3", [](Measurement& m) { m.Position.HDOP = 2.999; }, {}},
      {"only the DOP's HDOP is high", [](Measurement& m) { m.DOP.HDOP = 9; }, {}},
      {"no position",
       [](Measurement& m) {
         // Coordinates closer to zero than 0.000001, of either sign, count as no position. Exactly
         // 0.000001 counts as a position.
         m.Position.Latitude = 0.0000005;
         m.Position.Longitude = 0;
       },
       {"NOPOS"}},
      {"position at the bound",
       [](Measurement& m) {
         m.Position.Latitude = 0.000001;
         m.Position.Longitude = 0;
       },
       {}},
      {"negative near zero",
       [](Measurement& m) {
         m.Position.Latitude = -0.0000009;
         m.Position.Longitude = 0.0000009;
       },
       {"NOPOS"}},
  };
  for (const auto& c : cases) {
    Measurement m = GoodFix();
    c.change(m);
    auto r = ValidateAntennaPosition(m);
    EXPECT_EQ(r.Errors, c.want) << c.name;
    // IsReliable holds exactly when the error list is empty.
    EXPECT_EQ(r.IsReliable, c.want.empty()) << c.name;
  }
}

TEST(CalculateCenterPositionTest, OffsetsMoveThePositionOnTheVehicle) {
  const double lat = 52.0, lon = 5.0;
  // 1000/6371009000 is 1 m on a sphere of radius 6371009 m, in radians, and the rest turns it into
  // degrees. An offset of 1000 in the cases is therefore 1 m.
  const double step = 1000 / 6371009000.0 * 180 / std::numbers::pi;  // 1 m in degrees of latitude
  // A metre east is more degrees of longitude by 1/cos(latitude); at 52 degrees that is about 1.62
  // times the latitude step.
  const double lon_step = step / std::cos(lat * std::numbers::pi / 180);
  struct Case {
    std::string name;
    int64_t x, y;
    std::string cab;
    double heading;
    double want_lat, want_lon;
  };
  const Case cases[] = {
      // Heading 0: 1 m south and 1 m west of the antenna.
      {"cab1 heading 0", 1000, 1000, "cab1", 0, lat - step, lon - lon_step},
      {"cab2 mirrors", 1000, 1000, "cab2", 0, lat + step, lon + lon_step},
      {"no offset", 0, 0, "cab1", 123, lat, lon},
      // Heading 271 turns to 1; heading 270 to 360.
      {"heading above 270", 0, 1000, "cab1", 271 + 0.0, lat + std::cos(1 * std::numbers::pi / 180 - std::numbers::pi) * step,
       lon + std::sin(1 * std::numbers::pi / 180 - std::numbers::pi) * lon_step},
  };
  for (const auto& c : cases) {
    auto [la, lo] = CalculateCenterPosition(c.x, c.y, c.cab, lat, lon, c.heading);
    EXPECT_NEAR(la, c.want_lat, 1e-12) << c.name;
    EXPECT_NEAR(lo, c.want_lon, 1e-12) << c.name;
  }
  // Outside values from the master data neither crash nor overflow.
  auto [la, lo] = CalculateCenterPosition(INT64_MIN, INT64_MAX, "cab2", lat, lon, 10);
  EXPECT_TRUE(std::isfinite(la));
  EXPECT_TRUE(std::isfinite(lo));
}

TEST(CalcAngularAccelerationTest, Table) {
  const util::TimePoint t0 = sys_days{year{2026} / 1 / 1};
  struct Case {
    util::TimePoint last;
    util::TimePoint now;
    double last_h, cur_h, want;
  };
  // Rates take the short way round and are divided by the time in seconds. For example, 350 to 10
  // is 20 degrees in 10 s, giving 2. 0 to 180 in 60 s gives 3, and 1 degree in 0.5 s gives 2.
  // Equal times give 0 instead of dividing by zero, and a negative interval gives a negative rate.
  const Case cases[] = {
      {t0, t0 + seconds(10), 350, 10, 2},
      {t0, t0 + seconds(10), 10, 350, 2},
      {t0, t0 + seconds(10), 10, 40, 3},
      {t0, t0 + seconds(60), 0, 180, 3},
      {t0, t0 + milliseconds(500), 100, 101, 2},
      {t0, t0, 0, 180, 0},
      {t0, t0 - seconds(10), 10, 30, -2},
      {t0, t0 + seconds(10), 0, 270, 9},  // 270 exactly: the short way, 90 degrees
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(CalcAngularAcceleration(c.last, c.now, c.last_h, c.cur_h), c.want)
        << c.last_h << " -> " << c.cur_h;
  }
}

TEST(ReliableHeadingSelectorTest, Rules) {
  const util::TimePoint start = sys_days{year{2026} / 12 / 14} + hours{10};
  util::FakeClock clock(start);
  auto fix = [&](util::TimePoint t, double heading, double speed) {
    Measurement m = GoodFix();
    m.HeadingSpeed = {t, heading, speed};
    return m;
  };
  // The first argument of Select is the nearstop state. Empty means unknown, false means rolling
  // and true means stopped.
  const std::optional<bool> none, rolling = false, stopped = true;

  ReliableHeadingSelector s(clock);
  // 180 degrees in the 60 s since the start state: 3 degrees per second.
  EXPECT_EQ(s.Select(rolling, fix(start, 180, 50)), std::make_pair(false, std::string("angular acceleration")));
  // With no nearstop state, the GNSS speed decides. 4.9 and exactly 5.0 both count as stopped.
  EXPECT_EQ(s.Select(none, fix(start, 10, 4.9)), std::make_pair(false, std::string("stopped (gnss speed)")));
  EXPECT_EQ(s.Select(none, fix(start, 10, 5.0)), std::make_pair(false, std::string("stopped (gnss speed)")));
  EXPECT_EQ(s.Select(stopped, fix(start, 10, 50)), std::make_pair(false, std::string("stopped (nearstop)")));
  // A fix 30 s older than the clock is rejected as too old before its heading is looked at.
  EXPECT_EQ(s.Select(none, fix(start - seconds(30), 10, 50)), std::make_pair(false, std::string("too old")));
  // A valid "rolling" state passes the first two rules at any speed.
  EXPECT_EQ(s.Select(rolling, fix(start, 10, 4.9)), std::make_pair(true, std::string()));
  // Now compared with the fix at `start`, heading 10: 350 ten seconds later is 2 degrees per second.
  clock.Advance(seconds(10));
  // 10 to 350 in 10 s is 2 degrees per second, which passes. 3 degrees per second failed on the
  // first call.
  EXPECT_EQ(s.Select(none, fix(start + seconds(10), 350, 50)), std::make_pair(true, std::string()));
  // An unreliable answer does not move the reference: still heading 350 at start + 10 s.
  clock.Advance(seconds(10));
  // 350 to 80 in 10 s is 90 degrees, or 9 degrees per second, which fails. 355 is 0.5 degrees per
  // second from the same reference, which passes and becomes the new reference.
  EXPECT_EQ(s.Select(none, fix(start + seconds(20), 80, 50)), std::make_pair(false, std::string("angular acceleration")));
  EXPECT_EQ(s.Select(none, fix(start + seconds(20), 355, 50)), std::make_pair(true, std::string()));

  // A fix without a course: its heading 0 is never reliable, even right where the last reliable
  // heading points; a standing train keeps its own reason. Neither moves the reference.
  Measurement no_course = fix(start + seconds(21), 0, 50);
  no_course.HeadingSpeed.HasHeading = false;
  EXPECT_EQ(s.Select(none, no_course), std::make_pair(false, std::string("no course")));
  EXPECT_EQ(s.Select(stopped, no_course), std::make_pair(false, std::string("stopped (nearstop)")));
  // The reference is still 355 at start + 20 s, so 357 one second later is 2 degrees per second
  // and passes.
  EXPECT_EQ(s.Select(none, fix(start + seconds(21), 357, 50)), std::make_pair(true, std::string()));
}

}  // namespace
}  // namespace quarion::streams::gnss
