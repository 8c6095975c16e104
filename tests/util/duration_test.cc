#include "util/duration.h"

#include <gtest/gtest.h>

namespace quarion::util {
namespace {

using namespace std::chrono_literals;

struct ParseCase {
  const char* text;
  Duration want;
};

TEST(DurationTest, ParsesGoStyleTexts) {
  const ParseCase cases[] = {
      {"30s", 30s},           {"1m30s", 90s},        {"500ms", 500ms},   {"0", 0s},
      {"1h", 1h},             {"1.5s", 1500ms},      {"-2m", -2min},     {"+5s", 5s},
      {"2h45m", 2h + 45min},  {"100us", 100us},      {"7ns", 7ns},       {".5s", 500ms},
      {"1\xC2\xB5s", 1us},    {"0s", 0s},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.text);
    ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

TEST(DurationTest, RejectsMalformedTexts) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "time: invalid duration \"\""},
      {"5", "time: missing unit in duration \"5\""},
      {"5x", "time: unknown unit \"x\" in duration \"5x\""},
      {"s", "time: invalid duration \"s\""},
      {"1.s.", "time: invalid duration \"1.s.\""},
      {"99999999999999999999h", "time: invalid duration \"99999999999999999999h\""},
      {"3000000h", "time: invalid duration \"3000000h\""},
  };
  for (const auto& [text, want] : cases) {
    auto got = ParseDuration(text);
    ASSERT_FALSE(got.ok()) << text;
    EXPECT_EQ(got.error().Text(), want);
  }
}

TEST(DurationTest, FormatsLikeGo) {
  const std::pair<Duration, const char*> cases[] = {
      {0s, "0s"},          {30s, "30s"},         {90s, "1m30s"},          {500ms, "500ms"},
      {1h, "1h0m0s"},      {1500ms, "1.5s"},     {-2min, "-2m0s"},        {7ns, "7ns"},
      {1500us, "1.5ms"},   {2us, "2\xC2\xB5s"},  {3723500ms, "1h2m3.5s"},
  };
  for (const auto& [d, want] : cases) EXPECT_EQ(FormatDuration(d), want);
}

TEST(DurationTest, FormatParsesBack) {
  for (Duration d : {Duration(1), Duration(1234567), Duration(86400s), Duration(-61s)}) {
    auto back = ParseDuration(FormatDuration(d));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, d);
  }
}

}  // namespace
}  // namespace quarion::util
