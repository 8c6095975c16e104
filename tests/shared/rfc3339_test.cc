/*
 * Checks the RFC 3339 parser and formatters. The tests cover which forms ParseRFC339Time accepts,
 * how an offset is taken off to reach UTC and kept in offset_seconds, and how RFC3339String cuts
 * fractions to milliseconds. They also check that times outside the clock's range are refused. The
 * rest round-trips through JSON and formats the current time from a fake clock.
 */
#include "datetimeutil/rfc3339.h"

#include <date/date.h>
#include <gtest/gtest.h>

namespace quarion::datetimeutil {
namespace {

using namespace std::chrono;
using date::sys_days;
using date::year;

TEST(RFC3339Test, ParsesAcceptedForms) {
  struct Case {
    const char* text;
    const char* utc;  // RFC3339String of the result
    int offset;
  };
  // Fractions of any length are accepted and cut to milliseconds: .123456789123 prints .123 and
  // .9999 prints .999. An offset is subtracted: 10:50:30+01:00 becomes 09:50:30Z with offset 3600,
  // and 00:10-02:30 becomes 02:40Z with offset -9000.
  const Case cases[] = {
      {"2023-11-10T10:50:30Z", "2023-11-10T10:50:30.000Z", 0},
      {"2023-11-10T10:50:30.5Z", "2023-11-10T10:50:30.500Z", 0},
      {"2023-11-10T10:50:30.123456789123Z", "2023-11-10T10:50:30.123Z", 0},
      {"2023-11-10T10:50:30+01:00", "2023-11-10T09:50:30.000Z", 3600},
      {"2023-11-10T10:50:30.123+01:00", "2023-11-10T09:50:30.123Z", 3600},
      {"2023-11-10T00:10:00-02:30", "2023-11-10T02:40:00.000Z", -9000},
      {"2024-02-29T23:59:59.9999Z", "2024-02-29T23:59:59.999Z", 0},
  };
  for (const auto& c : cases) {
    auto t = ParseRFC339Time(c.text);
    ASSERT_TRUE(t.ok()) << c.text << ": " << t.error().Text();
    EXPECT_EQ(t->RFC3339String(), c.utc) << c.text;
    EXPECT_EQ(t->offset_seconds, c.offset) << c.text;
  }
}

TEST(RFC3339Test, RejectsOtherForms) {
  // Refused: lower-case z, a space for T, an offset without a colon, no zone, missing seconds, 30
  // February, hour 24, a dot without digits, trailing text and the empty string.
  for (const char* text : {"2023-11-10T10:50:30z", "2023-11-10 10:50:30Z", "2023-11-10T10:50:30+0100",
                           "2023-11-10T10:50:30", "2023-11-10T10:50Z", "2023-02-30T10:50:30Z",
                           "2023-11-10T24:00:00Z", "2023-11-10T10:50:30.Z", "2023-11-10T10:50:30Zx", ""}) {
    EXPECT_FALSE(ParseRFC339Time(text).ok()) << text;
  }
}

TEST(RFC3339Test, TimesTheClockCannotHoldAreRefusedNotWrapped) {
  // The clock holds 1677-09-21T00:12:43.145224192Z to 2262-04-11T23:47:16.854775807Z.
  struct Case {
    const char* text;
    const char* utc;  // RFC3339String of the result; nullptr: refused as out of range
  };
  // The range is checked after the offset is taken off. 00:47:16+01:00 on 12 April is 23:47:16Z on
  // 11 April, just inside, while 23:47:16-00:01 becomes 23:48:16Z, past the end.
  const Case cases[] = {
      {"4010-05-01T10:00:00Z", nullptr},
      {"9999-12-31T23:59:59Z", nullptr},
      {"0001-01-01T00:00:00Z", nullptr},
      {"0000-01-01T00:00:00Z", nullptr},
      {"1677-09-21T00:12:43Z", nullptr},
      {"1677-09-21T00:12:44Z", "1677-09-21T00:12:44.000Z"},
      {"2262-04-11T23:47:16.854Z", "2262-04-11T23:47:16.854Z"},
      {"2262-04-11T23:47:17Z", nullptr},
      {"2262-04-12T00:47:16+01:00", "2262-04-11T23:47:16.000Z"},  // in range once the offset is taken off
      {"2262-04-11T23:47:16-00:01", nullptr},
  };
  for (const auto& c : cases) {
    auto t = ParseRFC339Time(c.text);
    if (c.utc == nullptr) {
      ASSERT_FALSE(t.ok()) << c.text << " read as " << t->RFC3339String();
      // The text after the last ": " names the reason: year 0000 is refused as a day out of range,
      // every other case as a time out of range.
      EXPECT_EQ(t.error().Text().substr(t.error().Text().rfind(": ") + 2),
                std::string(c.text).starts_with("0000") ? "day out of range" : "time out of range")
          << c.text;
    } else {
      ASSERT_TRUE(t.ok()) << c.text << ": " << t.error().Text();
      EXPECT_EQ(t->RFC3339String(), c.utc) << c.text;
    }
  }
}

TEST(RFC3339Test, TextAndJsonForms) {
  // 10:50:30.123456 at +01:00 is 09:50:30.123 UTC; further digits are cut, not rounded.
  auto t = ParseRFC339Time("2023-11-10T10:50:30.123956+01:00");
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->RFC3339String(), "2023-11-10T09:50:30.123Z");
  // The JSON form is the same string as RFC3339String.
  EXPECT_EQ(nlohmann::json(*t).dump(), "\"2023-11-10T09:50:30.123Z\"");
  auto back = RFC3339TimeFromJson(nlohmann::json("2023-11-10T09:50:30.123Z"));
  ASSERT_TRUE(back.ok());
  // Reading the JSON back gives the parsed time cut to milliseconds.
  EXPECT_EQ(back->time, floor<milliseconds>(t->time));
  EXPECT_FALSE(RFC3339TimeFromJson(nlohmann::json(12)).ok());
  // RFC3339Seconds drops the fraction entirely.
  EXPECT_EQ(RFC3339Seconds(t->time), "2023-11-10T09:50:30Z");
}

TEST(RFC3339Test, CurrentTimeUsesTheClock) {
  // 7ms past the whole second prints as .007.
  util::FakeClock clock(sys_days{year{2023} / 11 / 10} + 10h + 50min + 30s + 7ms);
  EXPECT_EQ(ToCurrentTimeRFC339(clock), "2023-11-10T10:50:30.007Z");
}

}  // namespace
}  // namespace quarion::datetimeutil
