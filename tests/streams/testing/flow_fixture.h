// The fixture of the state streams' flow tests: it runs a stream's flow task (DoorsLockedFlow,
// NearStopFlow) on its own thread over a queue of its own, with the train's identity set, and
// stops it at the end of the test.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "configs/configs.h"
#include "emsclient/client.h"
#include "logging/capture.h"
#include "rollingstock/rollingstock.h"
#include "streams/statedetermination/state_stream.h"
#include "util/bounded_queue.h"
#include "ztamqp/connection.h"

namespace quarion::testing {

template <class M, auto Flow>
class FlowTaskFixture : public ::testing::Test {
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
    task_ = std::jthread([this, ems, amqp] { Flow(stop_.get_token(), config_, queue_, ems, amqp, env_); });
  }

  // Runs the flow without EMS adapter and AMQP connection over the one measurement `m`, stops
  // it, and gives the records it logged at info level and above: (level, message, error).
  std::vector<std::tuple<std::string, std::string, std::string>> RecordsWithoutTransports(const M& m) {
    logging::testing::CaptureLog capture(logging::Level::kInfo);
    Start(nullptr, nullptr);
    queue_.Push(m);
    while (queue_.size() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    stop_.request_stop();
    task_.join();
    std::vector<std::tuple<std::string, std::string, std::string>> got;
    for (const auto& r : capture.Json()) got.emplace_back(r["level"], r["message"], r.value("error", ""));
    return got;
  }

  configs::ConnectionConfig config_;
  statedetermination::FlowEnv env_;
  util::BoundedQueue<M> queue_{100};
  std::stop_source stop_;
  std::jthread task_;
};

// What every state stream's flow logs when it runs without transports: its start text, then why
// each handler is left out.
inline void ExpectStartWithoutTransports(
    const std::vector<std::tuple<std::string, std::string, std::string>>& got,
    const std::string& start_text) {
  ASSERT_GE(got.size(), 3u);
  EXPECT_EQ(got[0], std::make_tuple("info", start_text, ""));
  EXPECT_EQ(got[1], std::make_tuple("error", "Cannot create EMS handler", "client cannot be nil"));
  EXPECT_EQ(got[2], std::make_tuple("warning", "Cannot initialize AMQP handler", "connection cannot be nil"));
}

}  // namespace quarion::testing
