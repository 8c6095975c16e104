/*
 * Tests Destination: validation of its name, the text of its type, and that the type is part of
 * its identity.
 */
#include "emsclient/destination.h"

#include <gtest/gtest.h>

namespace quarion::emsclient {
namespace {

TEST(DestinationTest, ValidateRejectsOnlyAnEmptyName) {
  EXPECT_EQ((Destination{"", DestinationType::kTopic}.Validate().Text()), "destination cannot be empty");
  // Validate returns an error that converts to false when there is none, so a name of one space is
  // accepted.
  EXPECT_FALSE((Destination{"vt.raw.statedetermination.01", DestinationType::kQueue}.Validate()));
  EXPECT_FALSE((Destination{" ", DestinationType::kQueue}.Validate()));
}

TEST(DestinationTest, TypeNames) {
  EXPECT_EQ(String(DestinationType::kQueue), "queue");
  EXPECT_EQ(String(DestinationType::kTopic), "topic");
  // A value outside the enum prints as its number.
  EXPECT_EQ(String(static_cast<DestinationType>(7)), "7");
}

TEST(DestinationTest, SameNameDifferentTypeIsAnotherDestination) {
  Destination q{"a", DestinationType::kQueue};
  Destination t{"a", DestinationType::kTopic};
  EXPECT_NE(q, t);
  // operator< also separates the two, so both can be distinct keys in an ordered container.
  EXPECT_TRUE(q < t || t < q);
}

}  // namespace
}  // namespace quarion::emsclient
