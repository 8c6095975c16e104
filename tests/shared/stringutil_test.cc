/*
 * Tabulates IntStringToBool, which accepts only integer text equal to zero or one and reports
 * out-of-value integers and unparsable text with different error texts. It also checks that a
 * default BoolOption holds no valid value.
 */
#include "stringutil/stringutil.h"

#include <gtest/gtest.h>

namespace quarion::stringutil {
namespace {

TEST(IntStringToBoolTest, Table) {
  struct Case {
    const char* text;
    bool ok;
    bool value;
    const char* error;
  };
  // One leading sign is allowed, so "+1" and "-0" pass; blanks, words, trailing characters and
  // doubled signs fail to parse. The 64-bit limits parse but are neither zero nor one, while one
  // past the maximum, and anything longer, is out of range.
  const Case cases[] = {
      {"1", true, true, ""},
      {"0", true, false, ""},
      {"+1", true, true, ""},
      {"2", false, false, "value must be zero or one"},
      {"-1", false, false, "value must be zero or one"},
      {"", false, false, "strconv.Atoi: parsing \"\": invalid syntax"},
      {" 1", false, false, "strconv.Atoi: parsing \" 1\": invalid syntax"},
      {"true", false, false, "strconv.Atoi: parsing \"true\": invalid syntax"},
      {"1x", false, false, "strconv.Atoi: parsing \"1x\": invalid syntax"},
      {"-", false, false, "strconv.Atoi: parsing \"-\": invalid syntax"},
      {"-0", true, false, ""},
      // One optional sign only.
      {"--1", false, false, "strconv.Atoi: parsing \"--1\": invalid syntax"},
      {"--0", false, false, "strconv.Atoi: parsing \"--0\": invalid syntax"},
      {"+-1", false, false, "strconv.Atoi: parsing \"+-1\": invalid syntax"},
      {"-+0", false, false, "strconv.Atoi: parsing \"-+0\": invalid syntax"},
      {"++1", false, false, "strconv.Atoi: parsing \"++1\": invalid syntax"},
      {"9223372036854775807", false, false, "value must be zero or one"},
      {"-9223372036854775808", false, false, "value must be zero or one"},
      {"9223372036854775808", false, false,
       "strconv.Atoi: parsing \"9223372036854775808\": value out of range"},
      {"99999999999999999999", false, false,
       "strconv.Atoi: parsing \"99999999999999999999\": value out of range"},
  };
  for (const auto& c : cases) {
    auto got = IntStringToBool(c.text);
    ASSERT_EQ(got.ok(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(*got, c.value) << c.text;
    } else {
      EXPECT_EQ(got.error().Text(), c.error);
    }
  }
}

TEST(BoolOptionTest, ZeroValueKnowsNothing) {
  BoolOption none;
  EXPECT_FALSE(none.HasValidValue);
  // Of sets HasValidValue along with the value, so Of(false) differs from the default, which has
  // no valid value.
  EXPECT_EQ(BoolOption::Of(false), (BoolOption{true, false}));
  EXPECT_NE(BoolOption::Of(false), none);
}

}  // namespace
}  // namespace quarion::stringutil
