#include "streams/nearstop/nearstop_flow.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "logging/capture.h"
#include "rollingstock/rollingstock.h"
#include "streams/testing/fake_amqp.h"
#include "streams/testing/fake_ems.h"

namespace quarion::nearstop {
namespace {

using namespace std::chrono_literals;
using stringutil::BoolOption;

Measurement M(bool stopped, bool validity) {
  return Measurement{util::TimePoint{} + 1000h, BoolOption::Of(stopped), validity, "dio2"};
}

class NearStopFlowTaskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("HUVA_RSU_NR", "2612", 1);
    rollingstock::ResetCacheForTesting();
    env_.handler_env.count = [](const std::string&, const std::string&) {};
  }
  void TearDown() override {
    stop_.request_stop();
    if (task_.joinable()) task_.join();
    rollingstock::ResetCacheForTesting();
  }
  void Start(std::shared_ptr<emsclient::Client> ems, std::shared_ptr<ztamqp::Connection> amqp) {
    task_ = std::jthread([this, ems, amqp] {
      NearStopFlow(stop_.get_token(), config_, queue_, ems, amqp, env_);
    });
  }

  configs::ConnectionConfig config_;
  FlowEnv env_;
  util::BoundedQueue<Measurement> queue_{100};
  std::stop_source stop_;
  std::jthread task_;
};

TEST_F(NearStopFlowTaskTest, RunsWithoutTransportsAndSaysWhy) {
  logging::testing::CaptureLog capture(logging::Level::kInfo);
  Start(nullptr, nullptr);
  queue_.Push(M(true, true));
  while (queue_.size() != 0) std::this_thread::sleep_for(1ms);
  stop_.request_stop();
  task_.join();
  auto records = capture.Json();
  ASSERT_GE(records.size(), 3u);
  EXPECT_EQ(records[0]["message"], "Starting NearStopFlow");
  EXPECT_EQ(records[1]["message"], "Cannot create EMS handler");
  EXPECT_EQ(records[1]["error"], "client cannot be nil");
  EXPECT_EQ(records[2]["message"], "Cannot initialize AMQP handler");
  EXPECT_EQ(records[2]["level"], "warning");
}

TEST_F(NearStopFlowTaskTest, EventsReachBothTransports) {
  auto ems = std::make_shared<testing::FakeEMSClient>();
  auto amqp = std::make_shared<testing::FakeAMQPConnection>();
  Start(ems, amqp);
  queue_.Push(M(true, true));   // periodic + EMS event + AMQP
  queue_.Push(M(false, false)); // invalid change: AMQP only
  queue_.Push(M(true, true));   // change against the invalid one: EMS event + AMQP
  auto msgs = amqp->WaitFor(3);
  ASSERT_EQ(msgs.size(), 3u);
  EXPECT_EQ(msgs[0].address, "pubsub/huva/onrsu/orv/dorvi1/nearstop");
  EXPECT_EQ(msgs[0].message.subject(), "nearstop.v1");
  EXPECT_EQ(msgs[0].message.content_type(), "application/json; proto=orv.quarion.train.Nearstop");
  EXPECT_EQ(msgs[0].message.ttl().milliseconds(), 24 * 3600 * 1000);
  EXPECT_EQ(msgs[0].Body()["stopped"], "TRUE");
  EXPECT_EQ(msgs[0].Body()["source"], "dio2");
  EXPECT_FALSE(msgs[1].Body().contains("stopped"));  // UNSPECIFIED is left out
  EXPECT_EQ(msgs[2].Body()["stopped"], "TRUE");
  auto sent = ems->WaitFor(6);
  ASSERT_EQ(sent.size(), 6u);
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
