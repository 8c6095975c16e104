// The FLIRT TCMS client against a real snmpd and a stand-in IT platform, both on loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "chainmonitoring/chain_monitoring.h"
#include "easysnmp/test_agent.h"
#include "hal/flirttcmsclient/flirt_tcms_client.h"
#include "logging/capture.h"
#include "peers/it_platform/fake_it_platform.h"
#include "rollingstock/rollingstock.h"
#include "testing/eventually.h"

namespace quarion::hal::flirttcmsclient {
namespace {

using namespace std::chrono_literals;
using easysnmp::testing::TempDir;
using easysnmp::testing::TestAgent;
using easysnmp::testing::TestMIBDirectory;

using FakeIT = testpeers::FakeITPlatform;

// The speeds that the derived near-stop task would read.
class Speeds {
 public:
  // Returns the reader that the client runs as the derived near-stop task. It stores the rsu
  // string it is handed, then pops speeds until Pop, which takes the stop token, yields nothing.
  // Each speed is appended under mu_ because the test thread reads got_ at the same time.
  DerivedNearStopTask Task() {
    return [this](std::stop_token stop, const std::string& rsu, SpeedQueue& q) {
      {
        std::lock_guard lock(mu_);
        rsu_ = rsu;
      }
      while (auto s = q.Pop(stop)) {
        std::lock_guard lock(mu_);
        got_.push_back(*s);
      }
    };
  }
  // Returns a copy taken under the lock, so a caller can index or iterate it while the reader
  // thread keeps appending.
  std::vector<SpeedOverGroundMeasurement> Got() {
    std::lock_guard lock(mu_);
    return got_;
  }
  std::string Rsu() {
    std::lock_guard lock(mu_);
    return rsu_;
  }

 private:
  // Guards both got_ and rsu_, which are written on the reader thread and read on the test thread.
  std::mutex mu_;
  std::vector<SpeedOverGroundMeasurement> got_;
  std::string rsu_;
};

using quarion::testing::Eventually;

// Keeps, in log order, every captured JSON record whose "message" contains part as a substring. A
// record with no message counts as empty text. Because the match is by substring, records with a
// "(repeated" suffix match their base message too.
std::vector<nlohmann::json> WithMessage(const logging::testing::CaptureLog& log,
                                        const std::string& part) {
  std::vector<nlohmann::json> out;
  for (const auto& r : log.Json()) {
    if (r.value("message", "").find(part) != std::string::npos) out.push_back(r);
  }
  return out;
}

class FlirtTCMSClientTest : public ::testing::Test {
 protected:
  // The rolling stock number is set before the cache reset; AValidSpeedIsQueuedGaugedAndPut
  // expects "94840001" back, both as the rsu and as rollingStockNumber.
  void SetUp() override {
    setenv("HUVA_RSU_NR", "94840001", 1);
    rollingstock::ResetCacheForTesting();
    setenv("IT_SPEEDOVERGROUND_URL", it_.Url("/it/speed").c_str(), 1);
    setenv("IM_HOST", "127.0.0.1", 1);
    // The chain monitoring instance is destroyed at every SetUp, so gauge checks such as HasValue
    // in DroppedValueTest do not see values from an earlier test.
    chainmonitoring::Get()->Destroy();
    std::string why;
    agent_ = TestAgent::Start(&why);
    // When the agent cannot start, the test body is skipped and agent_ stays null. TearDown still
    // runs, but client_ is null, so Stop is not called.
    if (!agent_) GTEST_SKIP() << "no SNMP agent for this test: " << why;
    // Default agent state for every test: valid flag 1 and speed "12.34". Tests that need other
    // values override them before StartClient.
    agent_->Set(easysnmp::testing::kValidOID, "integer", "1");
    agent_->Set(easysnmp::testing::kSpeedOID, "string", "12.34");
  }
  void TearDown() override {
    if (client_) client_->Stop();
    unsetenv("IT_SPEEDOVERGROUND_URL");
    unsetenv("IM_HOST");
  }

  // A 20ms interval and 200ms failure pause keep the tests fast. adjust_client points the SNMP
  // client at the agent's port with a 100ms timeout, so a paused agent fails quickly. The port is
  // captured by value rather than through agent_.
  void StartClient(std::string mib_dir = TestMIBDirectory()) {
    Options o;
    o.mib_directory = std::move(mib_dir);
    o.interval = 20ms;
    o.failure_pause = 200ms;
    int port = agent_->port();
    o.adjust_client = [port](easysnmp::ClientSettings& s) {
      s.port = port;
      s.timeout = 100ms;
    };
    o.derived_near_stop = speeds_.Task();
    client_ = Start(std::move(o));
  }

  // Members are destroyed in reverse order, so client_ goes first, before speeds_, whose reader
  // task it runs, and before agent_ and it_, which it talks to.
  logging::testing::CaptureLog log_;
  FakeIT it_;
  Speeds speeds_;
  std::unique_ptr<TestAgent> agent_;
  std::unique_ptr<FlirtTCMSClient> client_;
};

// Waits for at least two queued speeds and two puts, then stops the client so no new puts arrive
// while the captured ones are checked.
TEST_F(FlirtTCMSClientTest, AValidSpeedIsQueuedGaugedAndPut) {
  StartClient();
  ASSERT_TRUE(Eventually([&] { return speeds_.Got().size() >= 2 && it_.Seen().size() >= 2; }));
  client_->Stop();

  EXPECT_EQ(speeds_.Rsu(), "94840001");
  // The expected value is the float 12.34 widened to double, not the double literal, because the
  // speed passes through 32 bits.
  EXPECT_EQ(speeds_.Got()[0].Speed, static_cast<double>(12.34f));
  EXPECT_NE(speeds_.Got()[0].TimeOfMeasurement, util::TimePoint{});
  auto gauge = chainmonitoring::Get()->Gauge("SpeedOverGround", "Total");
  ASSERT_NE(gauge, nullptr);
  EXPECT_EQ(gauge->GetValue(), static_cast<double>(12.34f));

  auto put = it_.Seen()[0];
  EXPECT_EQ(put.path, "/it/speed");
  auto body = nlohmann::ordered_json::parse(put.body);
  EXPECT_EQ(body["QVD-Header"]["rollingStockNumber"], "94840001");
  // The body carries the speed as text with one decimal, so 12.34 becomes "12.3".
  EXPECT_EQ(body["SpeedOverGroundValues"]["rollingStockSpeedOverGround"], "12.3");
  EXPECT_EQ(body["SpeedOverGroundValues"]["MeasurementMetaData"]["source"], "TCMS");
  // The timestamp varies from run to run, so only its length is compared with that of a sample
  // string in the expected format.
  EXPECT_EQ(body["SpeedOverGroundValues"]["MeasurementMetaData"]["timeOfMeasurement"]
                .get<std::string>()
                .size(),
            std::string("2023-11-10T10:50:30.123Z").size());
  // ordered_json keeps the keys in the order they were parsed, so this checks that exactly these
  // two top-level keys appear, and in this order.
  std::vector<std::string> keys;
  for (auto& [k, v] : body.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"QVD-Header", "SpeedOverGroundValues"}));

  // Exactly one start record is expected; its host comes from IM_HOST set in SetUp.
  auto start = WithMessage(log_, "Starting FLIRT TCMS client. Connecting to host [127.0.0.1].");
  ASSERT_EQ(start.size(), 1u);
  EXPECT_EQ(start[0].value("hal", ""), "tcms");
  EXPECT_EQ(start[0].value("level", ""), "info");
  auto received = WithMessage(log_, "Received speed value 12.34");
  ASSERT_FALSE(received.empty());
  EXPECT_EQ(received[0].value("device", ""), "tcms");
  EXPECT_EQ(received[0].value("sensor", ""), "speedoverground");
}

// Values that are dropped: nothing queued, gauged or sent; the first occurrence at error level,
// later ones through the deduplicator.
struct DropCase {
  // Used as the test-name suffix by the lambda in INSTANTIATE_TEST_SUITE_P.
  const char* name;
  // SNMP type used when setting the valid OID; "string" with "1" shows that only an integer flag
  // is accepted.
  const char* valid_type;
  const char* valid;
  const char* speed;  // nullptr: absent
  const char* message;
};

class DroppedValueTest : public FlirtTCMSClientTest,
                         public ::testing::WithParamInterface<DropCase> {};

// Sets the agent's values before the client starts, so every poll sees the dropped case from the
// first one.
TEST_P(DroppedValueTest, NothingIsSentAndTheFirstOccurrenceIsAnError) {
  const DropCase& c = GetParam();
  agent_->Set(easysnmp::testing::kValidOID, c.valid_type, c.valid);
  if (c.speed) {
    agent_->Set(easysnmp::testing::kSpeedOID, "string", c.speed);
  } else {
    agent_->Remove(easysnmp::testing::kSpeedOID);
  }
  StartClient();
  // Enough polls for the deduplicator to have swallowed repeats.
  ASSERT_TRUE(Eventually([&] { return WithMessage(log_, c.message).size() >= 2; }));
  // Waiting for more sleep records after the message has been seen twice gives the client time to
  // log further repeats, so the loop at the end checks more than one later record.
  ASSERT_TRUE(Eventually([&] { return WithMessage(log_, "EasySNMP Will  sleep").size() >= 8; }));
  client_->Stop();
  EXPECT_TRUE(speeds_.Got().empty());
  EXPECT_TRUE(it_.Seen().empty());
  auto gauge = chainmonitoring::Get()->Gauge("SpeedOverGround", "Total");
  ASSERT_NE(gauge, nullptr);
  // The gauge exists but was never set, because no speed got through.
  EXPECT_FALSE(gauge->HasValue());
  auto records = WithMessage(log_, c.message);
  // The first record carries the message exactly, with no suffix, at error level, and its "values"
  // field names the valid symbol even when the speed is what failed.
  EXPECT_EQ(records[0].value("message", ""), c.message);
  EXPECT_EQ(records[0].value("level", ""), "error");
  EXPECT_NE(records[0].value("values", "").find("Symbol:STADLER-IM-MIB::im0vstValid"),
            std::string::npos);
  // Every later record found by substring is a deduplicated repeat: never error level, and always
  // marked "(repeated".
  for (size_t i = 1; i < records.size(); ++i) {
    EXPECT_NE(records[i].value("level", ""), "error");
    EXPECT_NE(records[i].value("message", "").find("(repeated"), std::string::npos);
  }
}

// Seven cases: two give the invalid-flag message and five give the parse failure. An empty speed
// string and a removed speed OID are reported the same way as "fast", "nan" and "-inf".
INSTANTIATE_TEST_SUITE_P(
    Cases, DroppedValueTest,
    ::testing::Values(
        DropCase{"invalid_flag", "integer", "0", "12.34",
                 "Speed value marked as invalid in im0vstValid. Ignoring measurement."},
        DropCase{"flag_not_an_integer", "string", "1", "12.34",
                 "Speed value marked as invalid in im0vstValid. Ignoring measurement."},
        DropCase{"speed_not_a_number", "integer", "1", "fast",
                 "Failed to parse speed value as float. Ignoring measurement."},
        DropCase{"speed_nan", "integer", "1", "nan",
                 "Failed to parse speed value as float. Ignoring measurement."},
        DropCase{"speed_infinite", "integer", "1", "-inf",
                 "Failed to parse speed value as float. Ignoring measurement."},
        DropCase{"speed_empty", "integer", "1", "",
                 "Failed to parse speed value as float. Ignoring measurement."},
        DropCase{"speed_absent", "integer", "1", nullptr,
                 "Failed to parse speed value as float. Ignoring measurement."}),
    [](const ::testing::TestParamInfo<DropCase>& info) { return std::string(info.param.name); });

// Pauses the agent after the first speed, waits for the GET error and the sleep-after-failure
// records, then changes the speed and resumes. 42 is exact as a float, so the == 42.0 check holds
// once the new value arrives.
TEST_F(FlirtTCMSClientTest, AnAgentThatStopsAnsweringIsPolledAgainAfterThePause) {
  StartClient();
  ASSERT_TRUE(Eventually([&] { return !speeds_.Got().empty(); }));
  agent_->Pause();
  ASSERT_TRUE(Eventually([&] { return !WithMessage(log_, "EasySNMP SNMP GET error.").empty(); }));
  ASSERT_TRUE(
      Eventually([&] { return !WithMessage(log_, "EasySNMP Sleeping 10s after failure.").empty(); }));
  // Set while paused, so a speed read after resuming can be told apart from the 12.34 read before.
  agent_->Set(easysnmp::testing::kSpeedOID, "string", "42");
  agent_->Resume();
  ASSERT_TRUE(
      Eventually([&] { return !speeds_.Got().empty() && speeds_.Got().back().Speed == 42.0; }));
  // A failed GET does not end polling, unlike the MIB load failures in MIBTest.
  EXPECT_FALSE(client_->PollingEnded());
}

// MIB modules that keep the poll task from starting: Start still returns, the task ends at once
// and nothing is polled.
struct MIBCase {
  // The error field is a prefix that PollError's text must start with; smi copies SNMPv2-SMI.txt
  // from the test MIB directory into the temporary one.
  const char* name;
  bool smi;
  const char* module;  // text of STADLER-IM-MIB, or nullptr for none
  const char* error;
};

class MIBTest : public FlirtTCMSClientTest, public ::testing::WithParamInterface<MIBCase> {};

TEST_P(MIBTest, ThePollTaskEndsAtOnce) {
  const MIBCase& c = GetParam();
  // The directory lives until the end of the test, so the client can read the MIB files written
  // into it.
  TempDir dir;
  if (c.smi)
    std::filesystem::copy_file(TestMIBDirectory() + "/SNMPv2-SMI.txt",
                               dir.path() + "/SNMPv2-SMI.txt");
  // The temporary stream is flushed and closed at the end of this statement, before StartClient
  // reads the file.
  if (c.module) std::ofstream(dir.path() + "/STADLER-IM-MIB.txt") << c.module;
  StartClient(dir.path());
  ASSERT_TRUE(Eventually([&] { return client_->PollingEnded(); }));
  // rfind with position 0 is a starts-with check, so any detail after the prefix is ignored; the
  // full text is printed on failure.
  EXPECT_EQ(client_->PollError().Text().rfind(c.error, 0), 0u) << client_->PollError().Text();
  // Polling never reaches the connect step, and the load failure is logged exactly once.
  EXPECT_TRUE(WithMessage(log_, "Connecting to {").empty());
  EXPECT_EQ(WithMessage(log_, "Failed to load OIDs").size(), 1u);
  EXPECT_TRUE(speeds_.Got().empty());
  EXPECT_TRUE(it_.Seen().empty());
}

// Defines only im0vstValid, importing from SNMPv2-SMI, so the module loads but the speed symbol is
// not found.
constexpr const char* kOnlyValid =
    "STADLER-IM-MIB DEFINITIONS ::= BEGIN\n"
    "IMPORTS OBJECT-TYPE, enterprises FROM SNMPv2-SMI;\n"
    "im0vstValid OBJECT-TYPE SYNTAX INTEGER MAX-ACCESS read-only STATUS current\n"
    "  DESCRIPTION \"valid\" ::= { enterprises 99999 1 1 1 }\n"
    "END\n";

// no_module and empty_directory expect the same prefix, so any difference after it in the load
// error is not checked.
INSTANTIATE_TEST_SUITE_P(
    Cases, MIBTest,
    ::testing::Values(MIBCase{"no_module", true, nullptr,
                              "Failed to load OIDs: failed to load STADLER-IM-MIB.mib: "},
                      MIBCase{"empty_directory", false, nullptr,
                              "Failed to load OIDs: failed to load STADLER-IM-MIB.mib: "},
                      MIBCase{"speed_not_defined", true, kOnlyValid,
                              "Failed to load OIDs: not all symbols found"}),
    [](const ::testing::TestParamInfo<MIBCase>& info) { return std::string(info.param.name); });

// An unusable IT address stops only the puts; queueing and the gauge still work.
TEST_F(FlirtTCMSClientTest, WithoutAnITAddressSpeedsAreStillQueuedAndGauged) {
  setenv("IT_SPEEDOVERGROUND_URL", "not a url", 1);
  StartClient();
  ASSERT_TRUE(Eventually([&] { return speeds_.Got().size() >= 2; }));
  client_->Stop();
  EXPECT_TRUE(it_.Seen().empty());
  auto gauge = chainmonitoring::Get()->Gauge("SpeedOverGround", "Total");
  ASSERT_NE(gauge, nullptr);
  EXPECT_EQ(gauge->GetValue(), static_cast<double>(12.34f));
}

// Builds its own options with a 10ms interval and leaves the timeout and failure pause unset, so
// only the queue can slow the poll task.
TEST_F(FlirtTCMSClientTest, AFullSpeedQueueHoldsThePollTaskUntilStop) {
  Options o;
  o.mib_directory = TestMIBDirectory();
  o.interval = 10ms;
  int port = agent_->port();
  o.adjust_client = [port](easysnmp::ClientSettings& s) { s.port = port; };
  // Atomic because it is set on the reader's thread and read on the test thread.
  std::atomic<bool> reader_started{false};
  // A reader that never reads: the queue fills and the poll task waits on it.
  o.derived_near_stop = [&](std::stop_token stop, const std::string&, SpeedQueue&) {
    reader_started = true;
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    // std::condition_variable_any::wait with a stop token and an always-false predicate returns
    // only when stop is requested, so this reader never takes anything off the queue.
    cv.wait(lock, stop, [] { return false; });
  };
  client_ = Start(std::move(o));
  // Waits until the number of puts equals kSpeedQueueCapacity.
  ASSERT_TRUE(Eventually([&] { return it_.Seen().size() >= kSpeedQueueCapacity; }));
  // At a 10ms interval, 300ms is room for about thirty more polls, which would show up as extra
  // puts if the poll task were not blocked.
  std::this_thread::sleep_for(300ms);
  // Ten values went through; the eleventh waits for room in the queue, so nothing more is sent.
  EXPECT_EQ(it_.Seen().size(), kSpeedQueueCapacity);
  client_->Stop();  // ends the wait
  EXPECT_TRUE(reader_started);
}

// The speed is set to 4.5 before the client starts, and the first state put is expected to report
// NearStop as "Stopped".
TEST_F(FlirtTCMSClientTest, TheDerivedNearStopTaskPutsAStateForEverySpeed) {
  // Set before Start so the service's reader has a target for its state puts; it is unset again
  // after Stop.
  setenv("IT_STATEDETERMINATION_URL", it_.Url("/it/statedetermination").c_str(), 1);
  agent_->Set(easysnmp::testing::kSpeedOID, "string", "4.5");
  Options o;
  o.mib_directory = TestMIBDirectory();
  o.interval = 20ms;
  int port = agent_->port();
  o.adjust_client = [port](easysnmp::ClientSettings& s) { s.port = port; };
  client_ = Start(std::move(o));  // the service's own reader of the speed queue
  // Keeps only the requests sent to the state path, each parsed as JSON, in the order they were
  // seen.
  auto states = [&] {
    std::vector<nlohmann::json> out;
    for (const auto& seen : it_.Seen()) {
      if (seen.path == "/it/statedetermination") out.push_back(seen.Json());
    }
    return out;
  };
  ASSERT_TRUE(Eventually([&] { return states().size() >= 2; }));
  client_->Stop();
  unsetenv("IT_STATEDETERMINATION_URL");
  auto body = states()[0];
  EXPECT_EQ(body["QVD-Header"]["rollingStockNumber"], "94840001");
  EXPECT_EQ(body["StateDeterminationValues"][0]["source"], "TCMS");
  EXPECT_EQ(body["StateDeterminationValues"][0]["name"], "NearStop");
  EXPECT_EQ(body["StateDeterminationValues"][0]["value"], "Stopped");
}

}  // namespace
}  // namespace quarion::hal::flirttcmsclient
