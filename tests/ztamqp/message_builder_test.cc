// The message builder: which sections and fields a message gets, the body by payload kind, and
// the errors of Build.
#include <google/protobuf/util/time_util.h>
#include <gtest/gtest.h>
#include <proton/codec/vector.hpp>
#include <proton/types.hpp>

#include <functional>
#include <nlohmann/json.hpp>

#include "quarion/train/doorslocked.pb.h"
#include "quarion/train/gnss.pb.h"
#include "util/clock.h"
#include "ztamqp/message_builder.h"

namespace quarion::ztamqp {
namespace {

using namespace std::chrono_literals;
namespace train = orv::quarion::train;

// The fake clock reports this instant at Build, so each case that sets no creation timestamp
// expects exactly 1718368519250 milliseconds as its creation time.
const util::TimePoint kBuildTime = util::TimePoint(std::chrono::milliseconds(1718368519250));
// Differs from kBuildTime, so a case can tell an explicit WithCreationTimestamp apart from the
// clock's value.
const util::TimePoint kGivenTime = util::TimePoint(std::chrono::milliseconds(1700000000123));

// Cases check the position type and heading set here in the encoded JSON body. The type comes out
// as the enum name "ANTENNA", not its number.
train::BasicGNSS Gnss() {
  train::BasicGNSS g;
  g.mutable_timestamp()->set_seconds(1718368519);
  g.mutable_position()->set_latitude(52.1);
  g.mutable_position()->set_type(train::Position::ANTENNA);
  g.mutable_heading()->set_heading(12.5f);
  return g;
}

// When want_error is empty, Build must succeed and check runs on the message. Otherwise only the
// error text is compared and check is never called, so it may be null.
struct BuildCase {
  const char* name;
  std::function<void(MessageBuilder&)> setup;
  const char* want_error;  // "" when Build succeeds
  std::function<void(const Message&)> check;
};

// Lets gtest print a failing parameter by its case name.
void PrintTo(const BuildCase& c, std::ostream* os) { *os << c.name; }

std::string BodyString(const Message& m) { return proton::get<std::string>(m.body()); }

// The error cases show the order of Build's checks. Missing properties is reported even when TTL,
// priority and payload are set. A payload without a subject fails on Subject. Properties without a
// payload fail on the payload.
const BuildCase kBuildCases[] = {
    {"NothingSet", [](MessageBuilder&) {}, "no message properties set", nullptr},
    {"OnlyHeaderIsNoProperties",
     [](MessageBuilder& b) { b.WithTTL(1s).WithPriority(4).WithPayload("x"); },
     "no message properties set", nullptr},
    {"ProtoPayloadOnlyNeedsSubject", [](MessageBuilder& b) { b.WithPayload(Gnss()); },
     "missing required property Subject", nullptr},
    {"NoPayload", [](MessageBuilder& b) { b.WithTo("a").WithSubject("s"); }, "missing payload",
     nullptr},
    {"AbsentPayload",
     [](MessageBuilder& b) {
       // The cast picks the protobuf-pointer overload, and a null pointer there counts as no
       // payload.
       b.WithSubject("s").WithPayload(static_cast<const google::protobuf::Message*>(nullptr));
     },
     "missing payload", nullptr},
    {"AbsentPayloadReplacesEarlierOne",
     [](MessageBuilder& b) { b.WithSubject("s").WithPayload(Gnss()).WithPayload(nullptr); },
     "missing payload", nullptr},
    {"ProtoPayloadWithSubjectBuildsAtBuildTime",
     [](MessageBuilder& b) { b.WithSubject("gnss.v1").WithPayload(Gnss()); }, "",
     [](const Message& m) {
       // A proto payload sets the content type to JSON plus the message's full type name.
       EXPECT_EQ(m.content_type(), "application/json; proto=orv.quarion.train.BasicGNSS");
       EXPECT_EQ(m.creation_time().milliseconds(), 1718368519250);
       EXPECT_EQ(m.subject(), "gnss.v1");
       // Subject alone satisfies the property check; To stays empty.
       EXPECT_EQ(m.to(), "");
       // No header fields set: Proton then writes no header section.
       EXPECT_EQ(m.ttl().milliseconds(), 0);
       // With no TTL, priority or durable flag set, all three keep their defaults.
       EXPECT_EQ(m.priority(), Message::default_priority);
       EXPECT_FALSE(m.durable());
       auto body = nlohmann::json::parse(BodyString(m));
       EXPECT_EQ(body["position"]["type"], "ANTENNA");
       EXPECT_EQ(body["heading"]["heading"], 12.5);
     }},
    {"AllFields",
     [](MessageBuilder& b) {
       // Sets every supported field, to check that each one reaches the message unchanged.
       b.WithTo("pubsub/huva/onrsu/orv/dorvi1/doorslocked")
           .WithSubject("doorslocked.v1")
           .WithCreationTimestamp(kGivenTime)
           .WithPriority(4)
           .WithTTL(24h)
           .WithPayload(train::Doorslocked());
     },
     "",
     [](const Message& m) {
       EXPECT_EQ(m.to(), "pubsub/huva/onrsu/orv/dorvi1/doorslocked");
       // 24h is 24 × 3600 × 1000 = 86400000 ms.
       EXPECT_EQ(m.ttl().milliseconds(), 86400000);
       EXPECT_EQ(m.priority(), 4);
       EXPECT_EQ(m.creation_time().milliseconds(), 1700000000123);
       EXPECT_EQ(m.content_type(), "application/json; proto=orv.quarion.train.Doorslocked");
       // A default Doorslocked has no set fields, so its JSON is an empty object.
       EXPECT_EQ(BodyString(m), "{}");
       // Build adds no annotations, application properties or reply-to of its own.
       EXPECT_TRUE(m.message_annotations().empty());
       EXPECT_TRUE(m.properties().empty());
       EXPECT_EQ(m.reply_to(), "");
     }},
    {"SetterOrderDoesNotMatter",
     [](MessageBuilder& b) {
       // Subject comes last here and still satisfies the check, so Build sees only the final
       // state, not the call order.
       b.WithTTL(30s).WithPayload(Gnss()).WithPriority(7).WithCreationTimestamp(kGivenTime).WithSubject("gnss.v1");
     },
     "",
     [](const Message& m) {
       EXPECT_EQ(m.ttl().milliseconds(), 30000);
       EXPECT_EQ(m.priority(), 7);
       EXPECT_EQ(m.creation_time().milliseconds(), 1700000000123);
     }},
    {"TextPayloadIsListOfOneWithoutContentType",
     [](MessageBuilder& b) { b.WithSubject("s").WithPayload("hello"); }, "",
     [](const Message& m) {
       // Plain values get no content type and are wrapped as a one-element list body.
       EXPECT_EQ(m.content_type(), "");
       auto list = proton::get<std::vector<proton::value>>(m.body());
       ASSERT_EQ(list.size(), 1u);
       EXPECT_EQ(proton::get<std::string>(list[0]), "hello");
     }},
    {"NumberPayloadIsListOfOne",
     [](MessageBuilder& b) { b.WithSubject("s").WithPayload(proton::value(int64_t{42})); }, "",
     [](const Message& m) {
       auto list = proton::get<std::vector<proton::value>>(m.body());
       ASSERT_EQ(list.size(), 1u);
       EXPECT_EQ(proton::get<int64_t>(list[0]), 42);
     }},
    {"ListPayloadUnchanged",
     [](MessageBuilder& b) {
       // A list payload becomes the body as given, not nested inside another list.
       b.WithSubject("s").WithPayload(
           std::vector<proton::value>{proton::value(std::string("a")), proton::value(int32_t{2})});
     },
     "",
     [](const Message& m) {
       auto list = proton::get<std::vector<proton::value>>(m.body());
       ASSERT_EQ(list.size(), 2u);
       EXPECT_EQ(proton::get<int32_t>(list[1]), 2);
       EXPECT_EQ(m.content_type(), "");
     }},
    {"RecordPayloadIsJson",
     [](MessageBuilder& b) {
       // A JSON record is sent as its text with a plain JSON content type and no proto name.
       b.WithSubject("s").WithRecordPayload(nlohmann::json{{"rollingStockNumber", "2601"}, {"valid", true}});
     },
     "",
     [](const Message& m) {
       EXPECT_EQ(m.content_type(), "application/json");
       EXPECT_EQ(nlohmann::json::parse(BodyString(m)),
                 (nlohmann::json{{"rollingStockNumber", "2601"}, {"valid", true}}));
     }},
    {"LaterPayloadReplacesBodyKeepsContentType",
     [](MessageBuilder& b) { b.WithSubject("s").WithPayload(Gnss()).WithPayload("text"); }, "",
     [](const Message& m) {
       // The later text payload replaces the body, but the content type set by the proto payload
       // stays.
       EXPECT_EQ(m.content_type(), "application/json; proto=orv.quarion.train.BasicGNSS");
       EXPECT_EQ(proton::get<std::vector<proton::value>>(m.body()).size(), 1u);
     }},
    {"ProtoEncodingFailureGivesEmptyText",
     [](MessageBuilder& b) {
       train::BasicGNSS g;
       // This timestamp cannot be written as JSON. Build still succeeds, with an empty text body
       // and the proto content type.
       g.mutable_timestamp()->set_seconds(-99999999999999);  // outside RFC 3339
       b.WithSubject("gnss.v1").WithPayload(g);
     },
     "",
     [](const Message& m) {
       EXPECT_EQ(BodyString(m), "");
       EXPECT_EQ(m.content_type(), "application/json; proto=orv.quarion.train.BasicGNSS");
     }},
};

class MessageBuilderTest : public testing::TestWithParam<BuildCase> {};

TEST_P(MessageBuilderTest, Builds) {
  const BuildCase& c = GetParam();
  // A fixed clock makes the creation time deterministic.
  util::FakeClock clock(kBuildTime);
  MessageBuilder builder(clock);
  c.setup(builder);
  auto message = builder.Build();
  if (std::string(c.want_error).empty()) {
    // On failure the builder's error text is printed to show why.
    ASSERT_TRUE(message.ok()) << message.error().Text();
    c.check(*message);
  } else {
    ASSERT_FALSE(message.ok());
    EXPECT_EQ(message.error().Text(), c.want_error);
  }
}

// Each case name becomes the test name, so names must be unique and valid gtest identifiers.
INSTANTIATE_TEST_SUITE_P(AMQPMessages, MessageBuilderTest, testing::ValuesIn(kBuildCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A successful Build leaves the builder empty. The second Build then fails on the first check,
// missing properties, even though the same fields were set before.
TEST(AMQPMessageBuilderBuildTest, HoldsNoMessageAfterBuild) {
  util::FakeClock clock(kBuildTime);
  MessageBuilder builder(clock);
  builder.WithTo("a").WithSubject("s").WithPayload("x");
  ASSERT_TRUE(builder.Build().ok());
  auto again = builder.Build();
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().Text(), "no message properties set");
}

}  // namespace
}  // namespace quarion::ztamqp
