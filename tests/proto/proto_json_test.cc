// The JSON form of the measurement messages, compared by parsing (field order and spacing are
// the runtime's choice).
#include <google/protobuf/util/time_util.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>

#include "common/tristate.pb.h"
#include "proto/json.h"
#include "quarion/train/doorslocked.pb.h"
#include "quarion/train/gnss.pb.h"
#include "quarion/train/nearstop.pb.h"

namespace quarion::proto {
namespace {

using google::protobuf::Message;
using google::protobuf::Timestamp;
using google::protobuf::util::TimeUtil;
using orv::common::Tristate;
namespace train = orv::quarion::train;

// Parses an RFC 3339 string into a Timestamp. A string that does not parse fails the calling test
// but is still returned, holding whatever the parse left in it, so the case goes on and reports
// its own mismatch too.
Timestamp At(const char* rfc3339) {
  Timestamp ts;
  EXPECT_TRUE(TimeUtil::FromString(rfc3339, &ts)) << rfc3339;
  return ts;
}

// One parameterised case. make is a factory, so each test instance builds its own fresh message.
// want_json is compared after parsing, not as text, and want_full_name is the message's fully
// qualified proto type name.
struct JsonCase {
  const char* name;
  std::function<std::unique_ptr<Message>()> make;
  const char* want_json;
  const char* want_full_name;
};

// gtest calls this to print a parameter, and printing only the name keeps the std::function out of
// failure output.
void PrintTo(const JsonCase& c, std::ostream* os) { *os << c.name; }

// Builds a Nearstop with a fixed timestamp. A null source leaves the optional field unset, while
// an empty string sets it, so the cases can tell absence from an empty value.
std::unique_ptr<Message> Nearstop(Tristate stopped, const char* source) {
  auto m = std::make_unique<train::Nearstop>();
  *m->mutable_timestamp() = At("2024-06-14T12:35:19.250Z");
  m->set_stopped(stopped);
  if (source != nullptr) m->set_source(source);
  return m;
}

// Same pattern for one door side: the null source leaves the field unset, and the timestamp is
// fixed at the whole hour, so the JSON shows no fractional seconds.
train::Doorslocked::State DoorState(Tristate locked, const char* source) {
  train::Doorslocked::State s;
  *s.mutable_timestamp() = At("2024-06-14T12:00:00Z");
  s.set_locked(locked);
  if (source != nullptr) s.set_source(source);
  return s;
}

// Expectations follow the proto3 JSON mapping: scalars and enums at their default (UNSPECIFIED,
// false, 0) are left out, enums are written by name, and timestamps are written as RFC 3339 text.
// Fields with presence are written whenever set, even when empty.
const JsonCase kJsonCases[] = {
    {"NearstopStoppedUnknownHasNoStoppedKey",
     [] { return Nearstop(orv::common::UNSPECIFIED, "DIO2"); },
     R"({"timestamp":"2024-06-14T12:35:19.250Z","source":"DIO2"})", "orv.quarion.train.Nearstop"},
    {"NearstopStoppedTrue", [] { return Nearstop(orv::common::TRUE, "DIO2"); },
     R"({"timestamp":"2024-06-14T12:35:19.250Z","stopped":"TRUE","source":"DIO2"})",
     "orv.quarion.train.Nearstop"},
    {"NearstopStoppedFalseWithoutSource", [] { return Nearstop(orv::common::FALSE, nullptr); },
     R"({"timestamp":"2024-06-14T12:35:19.250Z","stopped":"FALSE"})",
     "orv.quarion.train.Nearstop"},
    {"NearstopEmptySourceSetIsWrittenBecauseOptional",
     [] { return Nearstop(orv::common::FALSE, ""); },
     R"({"timestamp":"2024-06-14T12:35:19.250Z","stopped":"FALSE","source":""})",
     "orv.quarion.train.Nearstop"},
    {"DoorslockedSide2OnlyHasNoSide1",
     [] {
       auto m = std::make_unique<train::Doorslocked>();
       *m->mutable_side2() = DoorState(orv::common::TRUE, "DIO1");
       return m;
     },
     R"({"side2":{"timestamp":"2024-06-14T12:00:00Z","locked":"TRUE","source":"DIO1"}})",
     "orv.quarion.train.Doorslocked"},
    {"DoorslockedStateWithoutSourceAndUnknownLock",
     [] {
       auto m = std::make_unique<train::Doorslocked>();
       *m->mutable_side1() = DoorState(orv::common::UNSPECIFIED, nullptr);
       *m->mutable_side2() = DoorState(orv::common::FALSE, nullptr);
       return m;
     },
     R"({"side1":{"timestamp":"2024-06-14T12:00:00Z"},
         "side2":{"timestamp":"2024-06-14T12:00:00Z","locked":"FALSE"}})",
     "orv.quarion.train.Doorslocked"},
    {"DoorslockedEmptySetStateIsWritten",
     [] {
       auto m = std::make_unique<train::Doorslocked>();
       // Calling the mutable accessor alone marks side1 as present with every field at its
       // default, which is why the JSON holds an empty object rather than no key.
       m->mutable_side1();
       return m;
     },
     R"({"side1":{}})", "orv.quarion.train.Doorslocked"},
    {"BasicGNSSZeroUnreliableHeadingIsEmptyObject",
     [] {
       auto m = std::make_unique<train::BasicGNSS>();
       *m->mutable_timestamp() = At("2024-06-14T12:35:19.250Z");
       m->mutable_position()->set_latitude(52.0907);
       m->mutable_position()->set_longitude(5.1214);
       m->mutable_position()->set_type(train::Position::ANTENNA);
       // Zero and false are the defaults, so the heading object is written but empty. It still
       // appears because mutable_heading created it.
       m->mutable_heading()->set_heading(0);
       m->mutable_heading()->set_reliable(false);
       return m;
     },
     R"({"timestamp":"2024-06-14T12:35:19.250Z",
         "position":{"latitude":52.0907,"longitude":5.1214,"type":"ANTENNA"},
         "heading":{}})",
     "orv.quarion.train.BasicGNSS"},
    {"BasicGNSSCenterPositionReliableHeading",
     [] {
       auto m = std::make_unique<train::BasicGNSS>();
       *m->mutable_timestamp() = At("2024-01-02T03:04:05.006Z");
       m->mutable_position()->set_latitude(-1.5);
       m->mutable_position()->set_longitude(180);
       m->mutable_position()->set_type(train::Position::CENTER);
       // 271.5 is exact in binary floating point, so the written number compares equal without
       // rounding noise.
       m->mutable_heading()->set_heading(271.5f);
       m->mutable_heading()->set_reliable(true);
       return m;
     },
     R"({"timestamp":"2024-01-02T03:04:05.006Z",
         "position":{"latitude":-1.5,"longitude":180,"type":"CENTER"},
         "heading":{"heading":271.5,"reliable":true}})",
     "orv.quarion.train.BasicGNSS"},
    {"BasicGNSSEmpty", [] { return std::make_unique<train::BasicGNSS>(); }, "{}",
     "orv.quarion.train.BasicGNSS"},
};

class ProtoJsonTest : public testing::TestWithParam<JsonCase> {};

TEST_P(ProtoJsonTest, WritesTheProto3JsonMapping) {
  const JsonCase& c = GetParam();
  auto message = c.make();
  auto json = ToJson(*message);
  // ASSERT stops the test here so that a failed result is never dereferenced below.
  ASSERT_TRUE(json.ok()) << json.error().Text();
  EXPECT_EQ(nlohmann::json::parse(*json), nlohmann::json::parse(c.want_json)) << *json;
  // The same full name appears as the proto= part of the AMQP content type that the sender tests
  // expect.
  EXPECT_EQ(FullName(*message), c.want_full_name);
}

// The generator turns each case's name into the test-name suffix, so names must stay unique and
// use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Messages, ProtoJsonTest, testing::ValuesIn(kJsonCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ProtoSchemaTest, NestedNamesAndEnumNumbers) {
  EXPECT_EQ(train::Doorslocked::State::descriptor()->full_name(),
            "orv.quarion.train.Doorslocked.State");
  EXPECT_EQ(train::Position::Type_descriptor()->full_name(), "orv.quarion.train.Position.Type");
  EXPECT_EQ(orv::common::Tristate_descriptor()->full_name(), "orv.common.Tristate");
  // TRUE and FALSE are nonzero, which leaves 0 for UNSPECIFIED. That zero value is why UNSPECIFIED
  // never appears in the JSON cases.
  EXPECT_EQ(orv::common::TRUE, 2);
  EXPECT_EQ(orv::common::FALSE, 1);
  EXPECT_EQ(train::Position::CENTER, 2);
  // Field numbers are part of the wire contract with the subscribers.
  EXPECT_EQ(train::BasicGNSS::descriptor()->FindFieldByName("heading")->number(), 3);
  EXPECT_EQ(train::Doorslocked::descriptor()->FindFieldByName("side2")->number(), 2);
  // side1 and source track presence but stopped does not, which matches the cases above: an empty
  // source or an empty side1 is written, while an UNSPECIFIED stopped is dropped.
  EXPECT_TRUE(train::Doorslocked::descriptor()->FindFieldByName("side1")->has_presence());
  EXPECT_TRUE(train::Nearstop::descriptor()->FindFieldByName("source")->has_presence());
  EXPECT_FALSE(train::Nearstop::descriptor()->FindFieldByName("stopped")->has_presence());
}

// ToJson fails rather than write a timestamp that RFC 3339 text cannot express.
TEST(ProtoJsonErrorTest, TimestampOutOfRangeIsAnError) {
  train::Nearstop m;
  m.mutable_timestamp()->set_seconds(-99999999999999);  // before year 0001
  auto json = ToJson(m);
  EXPECT_FALSE(json.ok());
}

}  // namespace
}  // namespace quarion::proto
