#include "util/error.h"

#include <gtest/gtest.h>

#include "util/result.h"

namespace quarion::util {
namespace {

const Error kSentinel = Error::New("error while sending");

TEST(ErrorTest, NoErrorIsFalseAndEmpty) {
  Error none;
  EXPECT_FALSE(none);
  EXPECT_EQ(none.Text(), "");
  EXPECT_FALSE(Wrap(none, "context"));
  EXPECT_FALSE(Join({Error(), Error()}));
}

TEST(ErrorTest, WrapKeepsCauseReachable) {
  Error wrapped = Wrap(Wrap(kSentinel, "inner"), "outer");
  EXPECT_EQ(wrapped.Text(), "outer: inner: error while sending");
  EXPECT_TRUE(Is(wrapped, kSentinel));
  EXPECT_FALSE(Is(wrapped, Error::New("error while sending")));  // identity, not text
  EXPECT_FALSE(Is(Error::New("other"), kSentinel));
}

TEST(ErrorTest, WrapTextUsesTheGivenText) {
  Error e = WrapText(kSentinel, "cannot send (error while sending) to a");
  EXPECT_EQ(e.Text(), "cannot send (error while sending) to a");
  EXPECT_TRUE(Is(e, kSentinel));
}

TEST(ErrorTest, JoinReachesEveryPart) {
  Error a = Error::New("a");
  Error joined = Join({a, Error(), Wrap(kSentinel, "b")});
  EXPECT_EQ(joined.Text(), "a\nb: error while sending");
  EXPECT_TRUE(Is(joined, a));
  EXPECT_TRUE(Is(Wrap(joined, "outer"), kSentinel));
  EXPECT_TRUE(Join({a}).SameAs(a));
}

TEST(ResultTest, HoldsValueOrError) {
  Result<int> ok(5);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, 5);
  EXPECT_FALSE(ok.error());
  Result<int> bad(Error::New("bad"));
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text(), "bad");
}

}  // namespace
}  // namespace quarion::util
