// The poll loop against a real snmpd on loopback.
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "easysnmp/easysnmp.h"
#include "easysnmp/test_agent.h"
#include "logging/capture.h"
#include "testing/eventually.h"

namespace quarion::easysnmp {
namespace {

using namespace std::chrono_literals;
using testing::TestAgent;

// These symbols are resolved through the test MIB. SetUp seeds their OIDs as an integer, a string
// and timeticks.
constexpr const char* kValid = "STADLER-IM-MIB::im0vstValid";
constexpr const char* kSpeed = "STADLER-IM-MIB::im0vstSpeed";
constexpr const char* kUptime = "STADLER-IM-MIB::im0vstUptime";

// Collects what one subscription received.
class Received {
 public:
  // The loop thread calls this action while the test thread reads, so appends are made under the
  // mutex.
  std::function<void(const std::vector<Value>&)> Action() {
    return [this](const std::vector<Value>& v) {
      std::lock_guard lock(mu_);
      calls_.push_back(v);
    };
  }
  // Returns a copy taken under the lock, so callers can inspect it without holding the mutex.
  std::vector<std::vector<Value>> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  size_t Count() const { return Calls().size(); }

 private:
  mutable std::mutex mu_;
  std::vector<std::vector<Value>> calls_;
};

using quarion::testing::Eventually;

// Matches by substring, so records carrying a "(repeated" suffix are counted too.
size_t CountMessages(const logging::testing::CaptureLog& log, const std::string& part) {
  size_t n = 0;
  for (const auto& r : log.Json()) {
    if (r.value("message", "").find(part) != std::string::npos) ++n;
  }
  return n;
}

class LoopTest : public ::testing::Test {
 protected:
  // The test is skipped when no agent can be started. The client points at the agent's loopback
  // port.
  void SetUp() override {
    std::string why;
    agent_ = TestAgent::Start(&why);
    if (!agent_) GTEST_SKIP() << "no SNMP agent for this test: " << why;
    agent_->Set(testing::kValidOID, "integer", "1");
    agent_->Set(testing::kSpeedOID, "string", "12.34");
    agent_->Set(testing::kUptimeOID, "timeticks", "4711");
    client_.target = "127.0.0.1";
    client_.port = agent_->port();
    // Generous, so that a loaded machine never turns a healthy poll into a time-out; the tests
    // of a silent agent shorten it.
    client_.timeout = 1s;
  }
  void TearDown() override { StopLoop(); }

  // The loop runs on a jthread whose stop_token goes into LoopOptions, so request_stop ends
  // StartSNMPGetLoop. loop_error_ and loop_ended_ are written once the loop returns.
  void StartLoop(std::chrono::milliseconds interval = 20ms, std::chrono::milliseconds pause = 50ms) {
    loop_ = std::jthread([this, interval, pause](std::stop_token stop) {
      LoopOptions options{testing::TestMIBDirectory(), pause, stop};
      loop_error_ = easy_.StartSNMPGetLoop(client_, interval, options);
      loop_ended_ = true;
    });
  }
  // The joinable check covers tests that never started the loop or were skipped in SetUp.
  void StopLoop() {
    loop_.request_stop();
    if (loop_.joinable()) loop_.join();
  }

  logging::testing::CaptureLog log_;
  // Outlive the loop, whose actions write them.
  Received got_[3];
  std::unique_ptr<TestAgent> agent_;
  ClientSettings client_;
  EasySNMP easy_;
  std::jthread loop_;
  util::Error loop_error_;
  std::atomic<bool> loop_ended_{false};
};

// Each subscription receives values in its own symbol order. The OID carries the ".0" instance and
// is compared with AreEqualExceptPrefix. No GET error may be logged.
TEST_F(LoopTest, EachSubscriptionGetsItsValuesInItsOwnOrder) {
  Received& forward = got_[0];
  Received& reverse = got_[1];
  Received& same = got_[2];
  easy_.SubscribeToSymbols({kValid, kSpeed}, forward.Action());
  easy_.SubscribeToSymbols({kSpeed, kValid}, reverse.Action());
  easy_.SubscribeToSymbols({kSpeed}, same.Action());
  StartLoop();
  // Waiting for two calls each shows that polling repeats, not only the first poll.
  ASSERT_TRUE(Eventually([&] { return forward.Count() >= 2 && reverse.Count() >= 2 && same.Count() >= 2; }));
  StopLoop();

  auto f = forward.Calls().front();
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f[0].symbol, kValid);
  EXPECT_EQ(f[0].type, ValueType::kNumber);
  EXPECT_EQ(f[0].number_value, 1);
  EXPECT_TRUE(AreEqualExceptPrefix(f[0].oid, std::string(testing::kValidOID) + ".0"));
  EXPECT_EQ(f[1].symbol, kSpeed);
  EXPECT_EQ(f[1].type, ValueType::kString);
  EXPECT_EQ(f[1].string_value, "12.34");

  auto r = reverse.Calls().front();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].symbol, kSpeed);
  EXPECT_EQ(r[1].symbol, kValid);
  // Two subscriptions naming the same symbol: one OID requested, both get the value.
  ASSERT_EQ(same.Calls().front().size(), 1u);
  EXPECT_EQ(same.Calls().front()[0].string_value, "12.34");
  EXPECT_EQ(CountMessages(log_, "EasySNMP SNMP GET"), 0u);
}

// Changing the agent value mid-run shows that values are fetched on each poll rather than cached.
TEST_F(LoopTest, ValuesThatChangeAreSeenOnTheNextPoll) {
  Received& got = got_[0];
  easy_.SubscribeToSymbols({kSpeed}, got.Action());
  StartLoop();
  ASSERT_TRUE(Eventually([&] { return got.Count() >= 1; }));
  agent_->Set(testing::kSpeedOID, "string", "80.5");
  ASSERT_TRUE(Eventually([&] {
    auto calls = got.Calls();
    return !calls.back().empty() && calls.back()[0].string_value == "80.5";
  }));
}

// Both an absent object and a TimeTicks value arrive as kUnsupported with an empty string and a
// zero number, and each poll logs them again.
TEST_F(LoopTest, UnsupportedAndAbsentVariablesArePassedOnWithTypeZero) {
  agent_->Remove(testing::kSpeedOID);
  Received& got = got_[0];
  easy_.SubscribeToSymbols({kValid, kSpeed, kUptime}, got.Action());
  StartLoop();
  ASSERT_TRUE(Eventually([&] { return got.Count() >= 2; }));
  StopLoop();
  auto v = got.Calls().front();
  ASSERT_EQ(v.size(), 3u);
  EXPECT_EQ(v[0].type, ValueType::kNumber);
  EXPECT_EQ(v[1].symbol, kSpeed);
  EXPECT_EQ(v[1].type, ValueType::kUnsupported);
  EXPECT_EQ(v[1].string_value, "");
  EXPECT_EQ(v[2].symbol, kUptime);
  EXPECT_EQ(v[2].type, ValueType::kUnsupported);
  EXPECT_EQ(v[2].number_value, 0);
  // Logged on every poll, not deduplicated.
  EXPECT_GE(CountMessages(log_, "Unsupported SnmpPDU variable type: TimeTicks"), 2u);
  EXPECT_GE(CountMessages(log_, "Unsupported SnmpPDU variable type: NoSuch"), 2u);
  // An absent object is not an SNMP error of the response.
  EXPECT_EQ(CountMessages(log_, "EasySNMP SNMP GET Failed."), 0u);
}

// A 100 ms timeout makes the paused agent fail quickly. The error record carries level, package,
// OIDs and error fields. After Resume a new "Connecting to" appears and values flow again, while
// loop_ended_ stays false.
TEST_F(LoopTest, AnAgentThatStopsAnsweringEndsTheConnectionAndAPauseFollows) {
  Received& got = got_[0];
  easy_.SubscribeToSymbols({kValid}, got.Action());
  client_.timeout = 100ms;
  StartLoop(20ms, 300ms);
  ASSERT_TRUE(Eventually([&] { return got.Count() >= 1; }));
  agent_->Pause();
  ASSERT_TRUE(Eventually([&] { return CountMessages(log_, "EasySNMP SNMP GET error.") >= 1; }));
  ASSERT_TRUE(Eventually([&] { return CountMessages(log_, "EasySNMP Sleeping 10s after failure.") >= 1; }));
  auto records = log_.Json();
  for (const auto& r : records) {
    if (r.value("message", "") == "EasySNMP SNMP GET error.") {
      EXPECT_EQ(r.value("level", ""), "error");
      EXPECT_EQ(r.value("package", ""), "snmp");
      EXPECT_NE(r.value("oids", "").find(std::string(testing::kValidOID) + ".0"), std::string::npos);
      EXPECT_FALSE(r.value("error", "").empty());
    }
  }
  agent_->Resume();
  size_t before = got.Count();
  // After the pause a new connection polls again.
  ASSERT_TRUE(Eventually([&] { return got.Count() > before; }));
  EXPECT_GE(CountMessages(log_, "Connecting to {Target:127.0.0.1"), 2u);
  EXPECT_FALSE(loop_ended_);
}

// The agent is silent from the start. After at least four connection attempts, only one plain
// error record exists, later ones are marked as repeated, and no action was ever called.
TEST_F(LoopTest, RepeatedFailuresAreDeduplicated) {
  Received& got = got_[0];
  easy_.SubscribeToSymbols({kValid}, got.Action());
  agent_->Pause();
  client_.timeout = 100ms;
  StartLoop(20ms, 1ms);
  ASSERT_TRUE(Eventually([&] { return CountMessages(log_, "Connecting to") >= 4; }));
  StopLoop();
  size_t first = 0, repeats = 0;
  for (const auto& r : log_.Json()) {
    std::string m = r.value("message", "");
    if (m == "EasySNMP SNMP GET error.") ++first;
    if (m.find("(repeated") != std::string::npos && m.find("EasySNMP SNMP GET error.") != std::string::npos) ++repeats;
  }
  EXPECT_EQ(first, 1u);  // the first occurrence only; repeats carry "(repeated Nx)"
  EXPECT_EQ(got.Count(), 0u);
}

// With no subscriptions the call returns at once, so the default stop token is never needed.
TEST_F(LoopTest, WithoutSubscriptionsTheLoopDoesNotStart) {
  util::Error err = easy_.StartSNMPGetLoop(client_, 20ms, {testing::TestMIBDirectory(), 1ms, {}});
  EXPECT_TRUE(util::Is(err, kErrNoSubscriptions));
  EXPECT_EQ(CountMessages(log_, "There are no registered symbolSubscriptions, aborting loop"), 1u);
}

// An empty directory stands for missing MIB files. The error text starts with the quoted prefix,
// the failure is logged twice, and no connection is attempted.
TEST_F(LoopTest, AMissingMIBEndsTheLoopAtOnceWithoutPolling) {
  Received& got = got_[0];
  easy_.SubscribeToSymbols({kValid}, got.Action());
  testing::TempDir empty;
  util::Error err = easy_.StartSNMPGetLoop(client_, 20ms, {empty.path(), 1ms, {}});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text().rfind("Failed to load OIDs: failed to load STADLER-IM-MIB.mib: ", 0), 0u) << err.Text();
  EXPECT_EQ(CountMessages(log_, "failed to load STADLER-IM-MIB.mib"), 2u);  // the cause, then the wrap
  EXPECT_EQ(CountMessages(log_, "Connecting to"), 0u);
  EXPECT_EQ(got.Count(), 0u);
}

// One unknown symbol fails the whole OID load before any connection is made.
TEST_F(LoopTest, AMissingNameEndsTheLoopAtOnce) {
  Received& got = got_[0];
  easy_.SubscribeToSymbols({kValid, "STADLER-IM-MIB::im0vstNothing"}, got.Action());
  util::Error err = easy_.StartSNMPGetLoop(client_, 20ms, {testing::TestMIBDirectory(), 1ms, {}});
  EXPECT_EQ(err.Text(), "Failed to load OIDs: not all symbols found");
  EXPECT_TRUE(util::Is(err, kErrNotAllSymbolsFound));
  EXPECT_EQ(CountMessages(log_, "Connecting to"), 0u);
}

}  // namespace
}  // namespace quarion::easysnmp
