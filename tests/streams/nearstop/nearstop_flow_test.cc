/*
 * Tests NearStopFlow through the shared flow fixture. It checks a start without transports, and
 * which messages reach the fake EMS and AMQP transports for a short run of measurements. M builds
 * a measurement with a fixed time and the source "dio2".
 */
#include "streams/nearstop/nearstop_flow.h"

#include <gtest/gtest.h>

#include <thread>

#include "streams/testing/fake_amqp.h"
#include "streams/testing/fake_ems.h"
#include "streams/testing/flow_fixture.h"

namespace quarion::nearstop {
namespace {

using namespace std::chrono_literals;
using stringutil::BoolOption;

Measurement M(bool stopped, bool validity) {
  return Measurement{util::TimePoint{} + 1000h, BoolOption::Of(stopped), validity, "dio2"};
}

// The fixture supplies queue_, Start and the start-without-transports helpers for the Measurement
// type and the NearStopFlow entry point.
class NearStopFlowTaskTest : public testing::FlowTaskFixture<Measurement, &NearStopFlow> {};

TEST_F(NearStopFlowTaskTest, RunsWithoutTransportsAndSaysWhy) {
  testing::ExpectStartWithoutTransports(RecordsWithoutTransports(M(true, true)),
                                        "Starting NearStopFlow");
}

TEST_F(NearStopFlowTaskTest, EventsReachBothTransports) {
  auto ems = std::make_shared<testing::FakeEMSClient>();
  auto amqp = std::make_shared<testing::FakeAMQPConnection>();
  Start(ems, amqp);
  queue_.Push(M(true, true));   // periodic + EMS event + AMQP
  queue_.Push(M(false, false)); // invalid change: AMQP only
  queue_.Push(M(true, true));   // change against the invalid one: EMS event + AMQP
  // Each of the three pushes produces one AMQP message, in push order.
  auto msgs = amqp->WaitFor(3);
  ASSERT_EQ(msgs.size(), 3u);
  EXPECT_EQ(msgs[0].address, "pubsub/huva/onrsu/orv/dorvi1/nearstop");
  EXPECT_EQ(msgs[0].message.subject(), "nearstop.v1");
  EXPECT_EQ(msgs[0].message.content_type(), "application/json; proto=orv.quarion.train.Nearstop");
  // The TTL is 24 hours, in milliseconds.
  EXPECT_EQ(msgs[0].message.ttl().milliseconds(), 24 * 3600 * 1000);
  EXPECT_EQ(msgs[0].Body()["stopped"], "TRUE");
  EXPECT_EQ(msgs[0].Body()["source"], "dio2");
  EXPECT_FALSE(msgs[1].Body().contains("stopped"));  // UNSPECIFIED is left out
  EXPECT_EQ(msgs[2].Body()["stopped"], "TRUE");
  auto sent = ems->WaitFor(6);
  ASSERT_EQ(sent.size(), 6u);
  // Only string bodies are parsed. Both measurements bound for EMS are stopped and valid, so each
  // such body reports NearStop, Stopped and valid.
  for (const auto& s : sent) {
    if (auto* text = std::get_if<std::string>(&s.body)) {
      auto j = nlohmann::json::parse(*text);
      EXPECT_EQ(j["stateName"], "NearStop");
      EXPECT_EQ(j["stateValue"], "Stopped");
      EXPECT_EQ(j["stateValidity"], true);
    }
  }
}

}  // namespace
}  // namespace quarion::nearstop
