/*
 * Tests the state-determination EMS handler against a fake EMS client whose single log records
 * every send in order. The local Report type stands in for a stream report: it turns names into
 * state records, or fails when it has none. Each test builds a fresh fake client and a handler
 * with empty options, the fixture's logging name, a no-op count hook and a fixed clock. The tests
 * then check what reached the client's log, or what error came back.
 */
#include "streams/statedetermination/ems_handler.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "rollingstock/rollingstock.h"
#include "streams/testing/fake_ems.h"

namespace quarion::statedetermination {
namespace {

using namespace std::chrono_literals;

// A report of records named after `names`; no names: the report fails.
struct Report {
  std::vector<std::string> names;
  std::string String() const { return "{names:" + std::to_string(names.size()) + "}"; }
  // Every record gets source "src", value "Locked", validity true and the clock's time, so only
  // the name differs between records. This is what lets the queue JSON below be compared exactly.
  util::Result<std::vector<StateDetermination>> ToStateDetermination(const util::Clock& clock) const {
    if (names.empty()) return util::Error::New("at least one door side must be provided");
    std::vector<StateDetermination> out;
    for (const auto& n : names) out.push_back(NewStateDetermination("src", n, "Locked", true, clock));
    return out;
  }
};

class StateDeterminationEMSHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The rolling-stock cache is reset after the variable is set (overwrite flag 1), so the number
    // 2612 is read fresh and shows up as rollingStockNumber in each record.
    setenv("HUVA_RSU_NR", "2612", 1);
    rollingstock::ResetCacheForTesting();
  }
  void TearDown() override { rollingstock::ResetCacheForTesting(); }

  sender::HandlerEnv Env() {
    sender::HandlerEnv env;
    // The count hook takes its two strings and does nothing; the handler only needs it to be
    // callable.
    env.count = [](const std::string&, const std::string&) {};
    return env;
  }
  sender::LoggingOptions Logging() {
    sender::LoggingOptions o;
    o.name = "Doorslocked EMS";
    return o;
  }
  // Both time fields of every record come from this frozen clock, which is why the expected JSON
  // holds the same instant twice.
  util::FakeClock clock_{std::chrono::sys_days{std::chrono::year{2023} / 11 / 10} + 10h};
};

TEST_F(StateDeterminationEMSHandlerTest, TopicMapsFirstThenQueueTexts) {
  auto client = std::make_shared<testing::FakeEMSClient>();
  auto handler = NewStateDeterminationEMSHandler<Report>(client, {}, Logging(), Env(), clock_);
  ASSERT_TRUE(handler.ok()) << handler.error().Text();
  // Handle returns a falsy error on success. Two names give four sends: both topic map messages
  // first, then both queue texts, each in name order.
  ASSERT_FALSE((*handler)->Handle(Report{{"DoorLeft", "DoorRight"}}, clock_.Now()));

  auto sent = client->Sent();
  // With two records and two destinations, 2 × 2 gives 4 messages.
  ASSERT_EQ(sent.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(sent[i].delivery_mode, "non_persistent");
    EXPECT_EQ(sent[i].expiration_ms, 60000);
  }
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(sent[i].destination, kTopic);
    EXPECT_EQ(sent[i].type, emsclient::DestinationType::kTopic);
    ASSERT_TRUE(std::holds_alternative<std::vector<emsclient::MapField>>(sent[i].body));
    const auto& fields = std::get<std::vector<emsclient::MapField>>(sent[i].body);
    // Index 4 of the seven map fields is stateName, the only field that differs between the two
    // records.
    ASSERT_EQ(fields.size(), 7u);
    EXPECT_EQ(fields[4].value, emsclient::MapValue(std::string(i == 0 ? "DoorLeft" : "DoorRight")));
  }
  for (size_t i = 2; i < 4; ++i) {
    EXPECT_EQ(sent[i].destination, kQueue);
    EXPECT_EQ(sent[i].type, emsclient::DestinationType::kQueue);
    ASSERT_TRUE(std::holds_alternative<std::string>(sent[i].body));
    EXPECT_EQ(std::get<std::string>(sent[i].body),
              std::string(R"({"rollingStockNumber":"2612","timeOfGeneration":"2023-11-10T10:00:00Z",)"
                          R"("stateSource":"src","stateTime":"2023-11-10T10:00:00Z","stateName":")") +
                  (i == 2 ? "DoorLeft" : "DoorRight") +
                  R"(","stateValue":"Locked","stateValidity":true})");
  }
}

TEST_F(StateDeterminationEMSHandlerTest, AReportWithoutRecordsSendsNothing) {
  auto client = std::make_shared<testing::FakeEMSClient>();
  auto handler = NewStateDeterminationEMSHandler<Report>(client, {}, Logging(), Env(), clock_);
  ASSERT_TRUE(handler.ok());
  // The report fails to convert, yet Handle returns no error and sends nothing.
  EXPECT_FALSE((*handler)->Handle(Report{}, clock_.Now()));
  EXPECT_TRUE(client->Sent().empty());
}

TEST_F(StateDeterminationEMSHandlerTest, SessionFailureIsASendFailure) {
  auto client = std::make_shared<testing::FakeEMSClient>();
  // Creating the handler still succeeds while sessions fail. The failure only shows up when Handle
  // runs.
  client->FailSessions(true);
  auto handler = NewStateDeterminationEMSHandler<Report>(client, {}, Logging(), Env(), clock_);
  ASSERT_TRUE(handler.ok());
  util::Error err = (*handler)->Handle(Report{{"NearStop"}}, clock_.Now());
  ASSERT_TRUE(err);
  // util::Is matches the returned error against the sender::ErrSend kind.
  EXPECT_TRUE(util::Is(err, sender::ErrSend));
}

TEST_F(StateDeterminationEMSHandlerTest, NoClientNoHandler) {
  // A null client is rejected when the handler is created, not later at Handle.
  auto handler = NewStateDeterminationEMSHandler<Report>(nullptr, {}, Logging(), Env(), clock_);
  ASSERT_FALSE(handler.ok());
  EXPECT_EQ(handler.error().Text(), "client cannot be nil");
}

}  // namespace
}  // namespace quarion::statedetermination
