/*
 * Tests the door-locked flow end to end through fake EMS and AMQP transports, and also the AMQP
 * conversion on its own. The fixture's Start runs the flow on a task that reads the measurements
 * pushed onto queue_. Each fake's WaitFor returns every send seen so far, so the counts passed to
 * it add up over a test. The tests check which transport sees which measurement, the AMQP envelope
 * and body, deduplicated logging of send failures, and that the periodic report keeps the latest
 * valid state.
 */
#include "streams/doorslocked/doorslocked_flow.h"

#include <gtest/gtest.h>

#include <thread>

#include "logging/capture.h"
#include "streams/doorslocked/amqp.h"
#include "streams/testing/fake_amqp.h"
#include "streams/testing/fake_ems.h"
#include "streams/testing/flow_fixture.h"

namespace quarion::doorslocked {
namespace {

using namespace std::chrono_literals;
using stringutil::BoolOption;

// Only side, locked value, validity and source vary here; the time is a fixed point 1000h after
// the epoch, and the locked value is always known.
Measurement M(DoorSide side, bool locked, bool validity) {
  return Measurement{util::TimePoint{} + 1000h, side, BoolOption::Of(locked), validity, "dio2"};
}

// The fixture is bound to the measurement type and the flow function, and supplies Start, queue_,
// stop_, task_, env_ and RecordsWithoutTransports as used below.
class DoorsLockedFlowTaskTest : public testing::FlowTaskFixture<Measurement, &DoorsLockedFlow> {};

TEST_F(DoorsLockedFlowTaskTest, RunsWithoutTransportsAndSaysWhy) {
  testing::ExpectStartWithoutTransports(RecordsWithoutTransports(M(1, true, true)),
                                        "Starting DoorsLockedFlow");
}

TEST_F(DoorsLockedFlowTaskTest, EventsAndPeriodicReportReachBothTransports) {
  auto ems = std::make_shared<testing::FakeEMSClient>();
  auto amqp = std::make_shared<testing::FakeAMQPConnection>();
  // Both transports are given, so every EMS and AMQP path is live.
  Start(ems, amqp);

  queue_.Push(M(1, true, true));
  // EMS: the periodic report (first hand-over: at once) and the event, each one record to the
  // topic and to the queue.
  auto sent = ems->WaitFor(4);
  ASSERT_EQ(sent.size(), 4u);
  auto msgs = amqp->WaitFor(1);
  ASSERT_EQ(msgs.size(), 1u);
  const auto& m = msgs[0].message;
  EXPECT_EQ(msgs[0].address, "pubsub/huva/onrsu/orv/dorvi1/doorslocked");
  EXPECT_EQ(m.to(), "pubsub/huva/onrsu/orv/dorvi1/doorslocked");
  EXPECT_EQ(m.subject(), "doorslocked.v1");
  EXPECT_EQ(m.content_type(), "application/json; proto=orv.quarion.train.Doorslocked");
  // The TTL is one day in milliseconds: 24 * 3600 * 1000 = 86,400,000.
  EXPECT_EQ(m.ttl().milliseconds(), 24 * 3600 * 1000);
  EXPECT_EQ(m.priority(), 4);
  auto body = msgs[0].Body();
  EXPECT_EQ(body["side1"]["locked"], "TRUE");
  // Only side 1 has been seen, so the side2 key is absent from the body.
  EXPECT_FALSE(body.contains("side2"));

  // The same state again: no event anywhere (the periodic report waits for its interval).
  queue_.Push(M(1, true, true));
  // An invalid, changed state: AMQP only, with locked unknown.
  queue_.Push(M(1, false, false));
  // Side 2 appears: EMS event for side 2 alone; AMQP with both sides.
  queue_.Push(M(2, true, true));
  // Three AMQP messages in all: the first one, the invalid change and side 2; the repeated state
  // added none.
  msgs = amqp->WaitFor(3);
  ASSERT_EQ(msgs.size(), 3u);
  EXPECT_EQ(msgs[1].Body()["side1"]["locked"], nlohmann::json());  // UNSPECIFIED is left out
  EXPECT_EQ(msgs[2].Body()["side2"]["locked"], "TRUE");
  EXPECT_TRUE(msgs[2].Body().contains("side1"));
  // Only the side-2 event adds EMS records, two of them, so 4 + 2 = 6; the invalid measurement
  // sends no EMS event.
  sent = ems->WaitFor(6);
  ASSERT_EQ(sent.size(), 6u);
  // sent[4] carries a map body whose fifth field is the state name; sent[5] carries the same
  // record as a JSON string.
  const auto& fields = std::get<std::vector<emsclient::MapField>>(sent[4].body);
  EXPECT_EQ(fields[4].value, emsclient::MapValue(std::string("DoorRight")));
  EXPECT_EQ(nlohmann::json::parse(std::get<std::string>(sent[5].body))["stateName"], "DoorRight");
}

TEST_F(DoorsLockedFlowTaskTest, AMQPFailuresAreLoggedAndTheStreamGoesOn) {
  // Info level means log records written below info by the deduplicator are not captured.
  logging::testing::CaptureLog capture(logging::Level::kInfo);
  auto amqp = std::make_shared<testing::FakeAMQPConnection>();
  amqp->Fail(true);
  // No EMS client: only AMQP is exercised.
  Start(nullptr, amqp);
  queue_.Push(M(1, true, true));
  // Unlocked after locked is a significant change, so this makes a second failing AMQP attempt.
  queue_.Push(M(1, false, true));
  // WaitForAttempts counts failed sends, which WaitFor would never return.
  ASSERT_EQ(amqp->WaitForAttempts(2), 2u);
  amqp->Fail(false);
  queue_.Push(M(1, true, true));
  auto msgs = amqp->WaitFor(1);
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].Body()["side1"]["locked"], "TRUE");
  // Stopping and joining first means the task has written all of its records before the log is
  // read.
  stop_.request_stop();
  task_.join();
  int errors = 0;
  for (const auto& r : capture.Json()) {
    if (r["message"] == "Error sending event message to AMQP") {
      ++errors;
      EXPECT_NE(r["error"].get<std::string>().find("link detached"), std::string::npos);
    }
  }
  EXPECT_EQ(errors, 1);  // the second failure is the first repeat: not logged
}

TEST_F(DoorsLockedFlowTaskTest, PeriodicReportCarriesTheLatestValidState) {
  // A 1ms interval makes the periodic report due again after the 5ms sleep below.
  env_.periodic_interval = 1ms;
  auto ems = std::make_shared<testing::FakeEMSClient>();
  Start(ems, nullptr);
  queue_.Push(M(1, true, true));
  // The first measurement gives a periodic report and an event, with two records each.
  ASSERT_EQ(ems->WaitFor(4).size(), 4u);
  std::this_thread::sleep_for(5ms);
  queue_.Push(M(1, false, false));  // invalid: no event, the periodic report keeps "Locked"
  // The two new records belong to the second periodic report, because the invalid measurement
  // gives no event.
  auto sent = ems->WaitFor(6);
  ASSERT_EQ(sent.size(), 6u);
  // Map fields 4, 5 and 6 hold the name, value and validity: side 1, the last valid value
  // "Locked", and true.
  const auto& fields = std::get<std::vector<emsclient::MapField>>(sent[4].body);
  EXPECT_EQ(fields[4].value, emsclient::MapValue(std::string("DoorLeft")));
  EXPECT_EQ(fields[5].value, emsclient::MapValue(std::string("Locked")));
  EXPECT_EQ(fields[6].value, emsclient::MapValue(true));
}

// An empty set converts to nullptr, while side 2 alone is enough to produce a message.
TEST(DoorsLockedAMQPTest, ConversionGivesNoMessageWithoutDoorSide) {
  EXPECT_EQ(ConvertForAMQP("a", Measurements()), nullptr);
  auto msg = ConvertForAMQP("a", Measurements::Of(M(2, false, true)));
  ASSERT_NE(msg, nullptr);
  EXPECT_EQ(msg->side2().locked(), orv::common::FALSE);
}

}  // namespace
}  // namespace quarion::doorslocked
