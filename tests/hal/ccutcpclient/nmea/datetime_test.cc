/*
 * Table tests for the NMEA field parsers: hhmmss times and ddmmyy dates, degree-minute coordinates
 * with a hemisphere letter, strict float and int64 reading, ISO time strings, and the date-time
 * builders that give a two-digit year its century from a clock. Error texts are compared exactly,
 * so any change of wording fails here. The date-time tests run on util::FakeClock so the chosen
 * century is fixed whatever the real date is.
 */
#include "hal/ccutcpclient/nmea/datetime.h"

#include <gtest/gtest.h>

namespace quarion::hal::ccutcpclient::nmea {
namespace {

using namespace std::chrono;

TEST(ParseTimeTest, Table) {
  struct Case {
    std::string in;
    bool ok;
    Time want;
  };
  // An empty field gives a default Time. The fraction is rounded to milliseconds: .0005 gives 1
  // and .9996 gives 1000, which is kept as 1000 rather than carried into the seconds. Digits are
  // not range-checked, so 99:60:99 parses. Every failure carries the same message with the input
  // quoted.
  const Case cases[] = {
      {"", true, Time{}},
      {"123519", true, Time{true, 12, 35, 19, 0}},
      {"123519.", true, Time{true, 12, 35, 19, 0}},
      {"123519.25", true, Time{true, 12, 35, 19, 250}},
      {"123519.0005", true, Time{true, 12, 35, 19, 1}},
      {"235959.9996", true, Time{true, 23, 59, 59, 1000}},
      {"996099", true, Time{true, 99, 60, 99, 0}},  // no range check
      {"12351", false, {}},
      {"1235190", false, {}},
      {"12a519", false, {}},
      {"123519.2x", false, {}},
      {"123519.2.5", false, {}},
      {" 123519", false, {}},
  };
  for (const auto& c : cases) {
    auto t = ParseTime(c.in);
    ASSERT_EQ(t.ok(), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(*t, c.want) << c.in;
    } else {
      EXPECT_EQ(t.error().Text(), "parse time: expected hhmmss.ss format, got '" + c.in + "'");
    }
  }
  // String prints the milliseconds as four fraction digits, so 250 becomes .2500. ToZuluTime
  // zero-pads each part to two digits and drops the fraction.
  EXPECT_EQ((Time{true, 12, 35, 19, 250}).String(), "12:35:19.2500");
  EXPECT_EQ((Time{true, 1, 2, 3, 0}).ToZuluTime(), "01:02:03Z");
}

TEST(ParseDateTest, Table) {
  // An empty date gives the default Date; six digits give day, month and two-digit year, 230394
  // being 23, 3, 94.
  EXPECT_EQ(*ParseDate(""), Date{});
  EXPECT_EQ(*ParseDate("230394"), (Date{true, 23, 3, 94}));
  EXPECT_EQ(ParseDate("23039").error().Text(), "parse date: exptected ddmmyy format, got '23039'");
  EXPECT_EQ(ParseDate("2303945").error().Text(), "parse date: exptected ddmmyy format, got '2303945'");
  // A non-digit in a six-character date yields an error whose text is only the input itself.
  EXPECT_EQ(ParseDate("23o394").error().Text(), "23o394");
  EXPECT_EQ((Date{true, 1, 2, 3}).String(), "01/02/03");
}

TEST(ParseGPSTest, Table) {
  struct Case {
    std::string in;
    bool ok;
    double want;
    std::string err;
  };
  // The input is ddmm.mmm or dddmm.mmm, a space, then N, S, E or W. The value is degrees plus
  // minutes/60, negated for S and W: 5130.0000 S is -(51 + 30/60) = -51.5.
  const Case cases[] = {
      {"4807.038 N", true, 48 + 7.038 / 60, ""},
      {"5130.0000 S", true, -51.5, ""},
      {"00030.0000 W", true, -0.5, ""},
      {"01131.000 E", true, 11 + 31.0 / 60, ""},
      {"4807.038", false, 0, "invalid format: 4807.038"},
      {"4807.038 N X", false, 0, "invalid format: 4807.038 N X"},
      {"48x7.038 N", false, 0, "parse error: strconv.ParseFloat: parsing \"48x7.038\": invalid syntax"},
      {"4807.038 Q", false, 0, "invalid direction [Q]"},
  };
  for (const auto& c : cases) {
    auto v = ParseGPS(c.in);
    ASSERT_EQ(v.ok(), c.ok) << c.in;
    if (c.ok) {
      EXPECT_DOUBLE_EQ(*v, c.want) << c.in;
    } else {
      EXPECT_EQ(v.error().Text(), c.err);
    }
  }
  // ParseLatLong has its own messages for a blank input and for an input that fits no known form,
  // and passes a valid value through unchanged.
  EXPECT_EQ(ParseLatLong(" ").error().Text(), "cannot parse [ ], no latitude or longitude");
  EXPECT_EQ(ParseLatLong("12 Q").error().Text(), "cannot parse [12 Q], unknown format");
  EXPECT_DOUBLE_EQ(*ParseLatLong("5130.0000 S"), -51.5);
}

TEST(ParseNumberTest, Table) {
  // A sign, a bare leading or trailing dot and exponents are accepted, and an underflow to zero
  // counts as success. Overflow, inf, NaN, hex, a decimal comma and surrounding spaces are all
  // rejected.
  EXPECT_DOUBLE_EQ(*ParseFloat64("1.5"), 1.5);
  EXPECT_DOUBLE_EQ(*ParseFloat64("+1.5"), 1.5);
  EXPECT_DOUBLE_EQ(*ParseFloat64("-.5"), -0.5);
  EXPECT_DOUBLE_EQ(*ParseFloat64("5."), 5);
  EXPECT_DOUBLE_EQ(*ParseFloat64("1e3"), 1000);
  EXPECT_DOUBLE_EQ(*ParseFloat64("1e-400"), 0);
  for (const char* bad : {"", ".", "-", "1e", "inf", "NaN", "0x10", "1,5", " 1", "1 ", "1e999"}) {
    EXPECT_FALSE(ParseFloat64(bad).ok()) << bad;
  }
  // A newline in the input is shown as \x0a inside the quoted text of the error.
  EXPECT_EQ(ParseFloat64("a\nb").error().Text(), "strconv.ParseFloat: parsing \"a\\x0ab\": invalid syntax");
  EXPECT_EQ(ParseFloat64("1e999").error().Text(), "strconv.ParseFloat: parsing \"1e999\": value out of range");

  // Leading zeros and a sign are accepted; INT64_MIN parses, while INT64_MAX + 1 is reported as
  // out of range.
  EXPECT_EQ(*ParseInt64("08"), 8);
  EXPECT_EQ(*ParseInt64("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(*ParseInt64("+12"), 12);
  EXPECT_EQ(ParseInt64("9223372036854775808").error().Text(),
            "strconv.ParseInt: parsing \"9223372036854775808\": value out of range");
  for (const char* bad : {"", "-", "1.0", "1e3", " 1"}) EXPECT_FALSE(ParseInt64(bad).ok()) << bad;
}

TEST(ParseTimeIsoTest, Table) {
  struct Case {
    std::string in, want, err;
  };
  // The fraction is given exactly three digits: .5 becomes .500 and .123456 becomes .123. A
  // missing dot and a short part before the dot give different messages.
  const Case cases[] = {
      {"123519", "12:35:19.000", ""},
      {"123519.5", "12:35:19.500", ""},
      {"123519.25", "12:35:19.250", ""},
      {"123519.123456", "12:35:19.123", ""},
      {"12351", "", "cannot parse time 12351"},
      {"12351.5", "", "cannot parse time [12351.5]: length of first part must be 6 but is [5]"},
  };
  for (const auto& c : cases) {
    auto v = ParseTimeIso(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(v.ok()) << c.in;
      EXPECT_EQ(*v, c.want);
    } else {
      EXPECT_EQ(v.error().Text(), c.err);
    }
  }
}

TEST(ParseDateTimeTest, CenturyFromTheClock) {
  // The clock reads 2026, so the two-digit year 94 is placed in the 2000s: 230394 becomes
  // 2094-03-23.
  util::FakeClock clock(sys_days{year{2026} / 6 / 1});
  EXPECT_EQ(*ParseDateTime("230394", clock), "2094-03-23");
  EXPECT_EQ(ParseDateTime("23039", clock).error().Text(),
            "cannot parse date string [23039] because the length is not 6");

  auto t = ParseDateTimeIso8601Zulu("141226", "101530.125", clock);
  ASSERT_TRUE(t.ok()) << t.error().Text();
  EXPECT_EQ(*t, sys_days{year{2026} / 12 / 14} + hours{10} + minutes{15} + seconds{30} + milliseconds{125});
  struct Bad {
    std::string date, time;
  };
  // Day 00, month 00, hour 25, minute 60, second 60, 29 February 2025, short fields and a
  // non-digit must all be refused.
  for (const Bad& b : {Bad{"000026", "101530.000"}, Bad{"140026", "101530.000"}, Bad{"141226", "251530.000"},
                       Bad{"141226", "106030.000"}, Bad{"141226", "101560.000"}, Bad{"290225", "101530"},
                       Bad{"1412", "101530"}, Bad{"141226", "1015"}, Bad{"14x226", "101530"}}) {
    EXPECT_FALSE(ParseDateTimeIso8601Zulu(b.date, b.time, clock).ok()) << b.date << " " << b.time;
  }
  // 29 February exists in a leap year.
  EXPECT_TRUE(ParseDateTimeIso8601Zulu("290228", "000000", clock).ok());
}

// A point in time is held in 64-bit nanoseconds (up to 2262-04-11 23:47:16): a date of the 23rd
// century beyond that must fail, never come back as a wrapped-around year.
TEST(ParseDateTimeTest, YearsBeyondTheTimeRangeFailInsteadOfWrapping) {
  // A clock in 2250 puts two-digit years in the 2200s, so the cases step across the last instant a
  // 64-bit nanosecond count can hold.
  util::FakeClock clock(sys_days{year{2250} / 6 / 1});
  struct Case {
    std::string date, time;
    bool ok;
  };
  const Case cases[] = {
      {"311261", "235959.999", true},   // 2261
      {"110462", "234715.000", true},   // the last whole second with room for its fraction
      {"110462", "234716.000", false},  // no room for a fraction or a carried second
      {"120462", "000000.000", false},
      {"010199", "120000.000", false},  // 2299 would read as 1714
  };
  for (const auto& c : cases) {
    auto t = ParseDateTimeIso8601Zulu(c.date, c.time, clock);
    ASSERT_EQ(t.ok(), c.ok) << c.date << " " << c.time;
    if (c.ok) {
      // Every accepted case must land after the end of 2261, showing the century came from the
      // clock and did not wrap.
      EXPECT_GT(*t, sys_days{year{2261} / 12 / 31}) << c.date;
    } else {
      EXPECT_NE(t.error().Text().find("year out of range"), std::string::npos) << t.error().Text();
    }
  }
}

}  // namespace
}  // namespace quarion::hal::ccutcpclient::nmea
