// The doors-locked stream publishing its door events through a real AMQP connection to the test
// broker, whose outcome for every delivery is its mode: what the stream makes of each outcome.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "broker_process.h"
#include "logging/capture.h"
#include "streams/doorslocked/doorslocked_flow.h"
#include "streams/testing/flow_fixture.h"
#include "testing/eventually.h"
#include "util/wait_group.h"
#include "ztamqp/amqp_connection.h"

namespace quarion::doorslocked {
namespace {

using namespace std::chrono_literals;
using stringutil::BoolOption;

struct ModeCase {
  const char* name;
  const char* mode;
  bool sent;
};

void PrintTo(const ModeCase& c, std::ostream* os) { *os << c.name; }

class DoorsLockedBrokerTest : public testing::FlowTaskFixture<Measurement, &DoorsLockedFlow>,
                              public ::testing::WithParamInterface<ModeCase> {
 protected:
  void TearDown() override {
    FlowTaskFixture::TearDown();
    amqp_cancel_.request_stop();
    EXPECT_TRUE(amqp_tasks_.WaitFor(10s));
    if (amqp_) amqp_->Close();
    broker_.reset();
  }

  // The records of the stream's AMQP handler with the message `text`.
  std::vector<nlohmann::json> HandlerRecords(const logging::testing::CaptureLog& log,
                                             const std::string& text) {
    std::vector<nlohmann::json> out;
    for (const auto& r : log.Json()) {
      if (r.value("sender", "") == "AMQP Doorslocked" && r.value("message", "") == text) out.push_back(r);
    }
    return out;
  }

  static bool AnyRecord(const logging::testing::CaptureLog& log, const std::string& text) {
    for (const auto& r : log.Json()) {
      if (r.value("message", "").find(text) != std::string::npos) return true;
    }
    return false;
  }

  std::unique_ptr<testpeers::BrokerProcess> broker_;
  std::stop_source amqp_cancel_;
  util::WaitGroup amqp_tasks_;
  std::shared_ptr<ztamqp::Connection> amqp_;
};

// More door events than the circuit breaker (6 failures) and the connection's failure limit (10)
// let through.
constexpr int kEvents = 12;

TEST_P(DoorsLockedBrokerTest, TheBrokersOutcomeDecidesWhetherAnEventWasSent) {
  const ModeCase& c = GetParam();
  testpeers::BrokerOptions options;
  options.mode = c.mode;
  broker_ = testpeers::BrokerProcess::Start(options);
  ASSERT_NE(broker_, nullptr);
  logging::testing::CaptureLog log(logging::Level::kDebug);
  ztamqp::Config config;
  config.url = broker_->url();
  auto amqp = ztamqp::NewAMQPConnection(amqp_cancel_.get_token(), amqp_tasks_, config);
  ASSERT_TRUE(amqp.ok());
  amqp_ = *amqp;
  Start(nullptr, amqp_);

  // Every measurement changes the left doors' state: each one is a door event.
  for (int i = 0; i < kEvents; ++i) {
    queue_.Push(Measurement{util::TimePoint{} + 1000h + std::chrono::seconds(i), 1, BoolOption::Of(i % 2 == 0),
                            true, "DIO2"});
  }
  auto outcomes = [&] {
    return HandlerRecords(log, "Message sent successfully").size() + HandlerRecords(log, "Error sending message").size();
  };
  ASSERT_TRUE(quarion::testing::Eventually([&] { return outcomes() >= kEvents; })) << outcomes();

  if (c.sent) {
    EXPECT_EQ(HandlerRecords(log, "Message sent successfully").size(), size_t{kEvents});
    EXPECT_TRUE(HandlerRecords(log, "Error sending message").empty());
    EXPECT_FALSE(AnyRecord(log, "Circuit breaker has been opened"));
    EXPECT_FALSE(AnyRecord(log, "session and client closed"));
    EXPECT_FALSE(AnyRecord(log, "session re-established"));
    // The broker had every one of them.
    size_t delivered = 0;
    for (const auto& l : broker_->Lines()) {
      delivered += l.rfind("message", 0) == 0 && l.find(std::string("outcome=") + c.mode) != std::string::npos;
    }
    EXPECT_EQ(delivered, size_t{kEvents});
  } else {
    EXPECT_TRUE(HandlerRecords(log, "Message sent successfully").empty());
    // The sixth failure in a row opens the breaker; the later events are refused without sending.
    EXPECT_TRUE(AnyRecord(log, "Circuit breaker has been opened, backing off"));
    bool refused = false;
    for (const auto& r : HandlerRecords(log, "Error sending message")) {
      refused = refused || r.value("error", "") == "circuit breaker is open";
    }
    EXPECT_TRUE(refused);
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, DoorsLockedBrokerTest,
                         ::testing::Values(ModeCase{"Released", "release", true},
                                           ModeCase{"Modified", "modify", true},
                                           ModeCase{"Rejected", "reject", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quarion::doorslocked
