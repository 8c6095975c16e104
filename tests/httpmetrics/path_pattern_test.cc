#include "httpmetrics/path_pattern.h"

#include <gtest/gtest.h>

#include "httpmetrics/titles.h"

namespace quarion::httpmetrics {
namespace {

TEST(PathPatternMatcherTest, LiteralWinsOverParameterAndBracesAreStoredAsColon) {
  PathPatternMatcher pm;
  ASSERT_FALSE(pm.AddPattern("/v1/:id"));
  ASSERT_FALSE(pm.AddPattern("/v1/status"));
  ASSERT_FALSE(pm.AddPattern("/v2/{name}"));
  EXPECT_EQ(pm.Patterns(), (std::vector<std::string>{"/v1/:id", "/v1/status", "/v2/:name"}));
  EXPECT_EQ(*pm.GetMatch("/v1/status"), "/v1/status");
  EXPECT_EQ(*pm.GetMatch("/v1/42"), "/v1/:id");
  EXPECT_EQ(*pm.GetMatch("/v1/"), "/v1/:id");  // a parameter also matches an empty part
  EXPECT_EQ(*pm.GetMatch("/v2/x"), "/v2/:name");
  EXPECT_EQ(pm.GetMatch("/v3").error().Text(), "path \"/v3\" cannot be matched to a pattern");
}

TEST(PathPatternMatcherTest, LiteralStartingWithADigitLosesAgainstAParameter) {
  PathPatternMatcher pm;
  ASSERT_FALSE(pm.AddPattern("/v1/9lives"));
  ASSERT_FALSE(pm.AddPattern("/v1/:id"));
  EXPECT_EQ(*pm.GetMatch("/v1/9lives"), "/v1/:id");
}

TEST(PathPatternMatcherTest, InvalidPatterns) {
  PathPatternMatcher pm;
  EXPECT_EQ(pm.AddPattern("").Text(), "cannot add empty path pattern");
  for (const char* p : {"/v1/a b", "v1/x", "/v1//x", "/v1/{id", "/v1/x-y"}) {
    EXPECT_EQ(pm.AddPattern(p).Text(), "cannot add invalid path pattern") << p;
  }
  EXPECT_TRUE(pm.Patterns().empty());
  EXPECT_FALSE(pm.AddPattern("/"));
  EXPECT_FALSE(pm.AddPattern("/v1/x/"));
  EXPECT_FALSE(pm.AddPattern("/v1/x/"));  // twice is allowed
}

TEST(PathPatternMatcherTest, TrailingSlashMatters) {
  PathPatternMatcher plain;
  ASSERT_FALSE(plain.AddPattern("/v1/statedetermination"));
  EXPECT_FALSE(plain.GetMatch("/v1/statedetermination/").ok());
  EXPECT_TRUE(plain.GetMatch("/v1/statedetermination").ok());
  PathPatternMatcher slash;
  ASSERT_FALSE(slash.AddPattern("/v1/statedetermination/"));
  EXPECT_TRUE(slash.GetMatch("/v1/statedetermination/").ok());
}

TEST(TitlesTest, RemoveExtraSeparators) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""}, {"_", ""}, {"__a__b__", "a_b"}, {"a_b", "a_b"}, {"___", ""}, {"_a", "a"}, {"a__", "a"}};
  for (const auto& [in, want] : cases) EXPECT_EQ(RemoveExtraSeparators(in), want) << in;
  EXPECT_EQ(PatternTitlePart("/v1/statedetermination"), "v1_statedetermination");
  EXPECT_EQ(PatternTitlePart("/v1/:id/"), "v1_id");
  EXPECT_EQ(PatternTitlePart("/"), "");
}

TEST(TitlesTest, StatusClasses) {
  const std::pair<int, const char*> cases[] = {{200, "2xx"}, {299, "2xx"}, {404, "4xx"}, {500, "5xx"}, {599, "5xx"}};
  for (const auto& [code, want] : cases) EXPECT_EQ(*GetTitleSuffix(code), want) << code;
  for (int code : {100, 302, 399, 600}) {
    EXPECT_EQ(GetTitleSuffix(code).error().Text(), "not interested in response code " + std::to_string(code));
  }
}

}  // namespace
}  // namespace quarion::httpmetrics
