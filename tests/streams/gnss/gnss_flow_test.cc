/*
 * Tests the GNSS AMQP conversion and the GNSSFlow task. ToBasicProto is checked through its JSON
 * form. The flow tests run GNSSFlow on a thread with a fake IT platform answering 200, a fake or
 * stuck AMQP connection, a fix queue and a near-stop copy queue. clock_ stamps messages and
 * throttle_clock_ drives the REST interval. The tests expect every fix to go to AMQP and at most
 * one per interval to REST. Near-stop copies set a slow fix's heading reliability, and master data
 * read from a directory yields centre positions.
 */
#include "streams/gnss/gnss_flow.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "logging/capture.h"
#include "peers/it_platform/fake_it_platform.h"
#include "proto/json.h"
#include "rollingstock/rollingstock.h"
#include "streams/gnss/amqp.h"
#include "streams/testing/fake_amqp.h"

namespace quarion::streams::gnss {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;
using logging::testing::CaptureLog;
namespace train = orv::quarion::train;

const util::TimePoint kNow = sys_days{year{2026} / 12 / 14} + hours{10};

// Only the latitude varies between fixes, so each message can be matched to the fix that caused
// it.
Measurement Fix(double latitude, double speed = 50, double heading = 0) {
  Measurement m;
  m.HeadingSpeed = {kNow, heading, speed};
  m.Position = {"10:00:00Z", 9, latitude, 5.0, 10, FixQuality{1}, 0.8};
  m.DOP = {0.8, 1.6, 1.4};
  m.Antenna = "GNSS1";
  m.RSU = "2612";
  m.GpsMode = "3D";
  return m;
}

nearstop::Measurement NearStop(bool stopped, bool validity) {
  return nearstop::Measurement{kNow, stringutil::BoolOption::Of(stopped), validity, "dio2"};
}

// --- The AMQP message of a fix ---

TEST(ToProtoPositionTypeTest, EveryType) {
  EXPECT_EQ(ToProtoPositionType(PositionType::kAntenna), train::Position::ANTENNA);
  EXPECT_EQ(ToProtoPositionType(PositionType::kCenter), train::Position::CENTER);
  // An out-of-range PositionType value falls back to UNSPECIFIED.
  EXPECT_EQ(ToProtoPositionType(static_cast<PositionType>(7)), train::Position::UNSPECIFIED);
}

TEST(ToBasicProtoTest, Table) {
  struct Case {
    std::string name;
    EnrichedMeasurement e;
    nlohmann::json want;
  };
  EnrichedMeasurement plain;
  plain.Measurement = Fix(52.5, 50, 123.25);
  // The 250ms fraction shows up as .250Z in the JSON timestamp.
  plain.Measurement.HeadingSpeed.TimeOfMeasurement = kNow + 250ms;
  plain.IsReliableHeading = true;

  EnrichedMeasurement centre = plain;
  centre.CalculatedPosition = CalculatedPosition{52.4, 4.9, "10:00:00Z", PositionType::kCenter};
  // An unreliable heading drops the "reliable" key, since false is the JSON default, and the
  // failure reason does not appear in the message at all.
  centre.IsReliableHeading = false;
  centre.ReliableHeadingFailureReason = "too old";

  EnrichedMeasurement zero;  // every value at its default: only the position type remains
  zero.Measurement.HeadingSpeed.TimeOfMeasurement = util::TimePoint{};

  EnrichedMeasurement fine_heading = plain;  // the heading goes out as a 32-bit float
  fine_heading.Measurement.HeadingSpeed.Heading = 0.1;

  const std::vector<Case> cases = {
      {"antenna position, reliable",
       plain,
       {{"timestamp", "2026-12-14T10:00:00.250Z"},
        {"position", {{"latitude", 52.5}, {"longitude", 5.0}, {"type", "ANTENNA"}}},
        {"heading", {{"heading", 123.25}, {"reliable", true}}}}},
      {"centre position, unreliable",
       centre,
       {{"timestamp", "2026-12-14T10:00:00.250Z"},
        {"position", {{"latitude", 52.4}, {"longitude", 4.9}, {"type", "CENTER"}}},
        {"heading", {{"heading", 123.25}}}}},
      {"defaults",
       zero,
       {{"timestamp", "1970-01-01T00:00:00Z"},
        {"position", {{"type", "ANTENNA"}}},
        {"heading", nlohmann::json::object()}}},
      {"float heading",
       fine_heading,
       {{"timestamp", "2026-12-14T10:00:00.250Z"},
        {"position", {{"latitude", 52.5}, {"longitude", 5.0}, {"type", "ANTENNA"}}},
        {"heading", {{"heading", static_cast<double>(0.1f)}, {"reliable", true}}}}},
  };
  for (const auto& c : cases) {
    auto text = proto::ToJson(ToBasicProto(c.e));
    ASSERT_TRUE(text.ok()) << c.name;
    auto got = nlohmann::json::parse(*text);
    // A float written as JSON may be printed shorter than its double; compare the heading apart.
    double want_heading = c.want["heading"].value("heading", 0.0);
    double got_heading = got["heading"].value("heading", 0.0);
    EXPECT_FLOAT_EQ(static_cast<float>(got_heading), static_cast<float>(want_heading)) << c.name;
    // The heading is erased from both sides so the remaining fields are compared exactly.
    got["heading"].erase("heading");
    auto want = c.want;
    want["heading"].erase("heading");
    EXPECT_EQ(got, want) << c.name << ": " << *text;
  }
}

// --- The flow ---

// The IT platform on loopback, answering 200.
class FakeIT : public testpeers::FakeITPlatform {
 public:
  FakeIT() : FakeITPlatform(200) {}
};

// An AMQP connection whose sends wait until the test lets them through.
class StuckAMQP : public testing::FakeAMQPConnection {
 public:
  // Each send registers as waiting, then blocks on released_ without looking at the stop token, so
  // a test must call Release before its flow can be joined.
  util::Error Send(std::stop_token stop, const std::string& address,
                   const ztamqp::Message& m) override {
    {
      std::unique_lock lock(mu_);
      ++waiting_;
      cv_.notify_all();
      cv_.wait(lock, [&] { return released_; });
    }
    return FakeAMQPConnection::Send(stop, address, m);
  }
  void WaitUntilStuck() {
    std::unique_lock lock(mu_);
    // The wait gives up after 10s, so a send that never arrives cannot hang the test.
    cv_.wait_for(lock, 10s, [&] { return waiting_ > 0; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int waiting_ = 0;
  bool released_ = false;
};

class GNSSFlowTest : public ::testing::Test {
 protected:
  // The env_ gets the fake clocks and a no-op count callback. The interval is 1s, and the IT
  // address points at the loopback fake.
  void SetUp() override {
    setenv("HUVA_RSU_NR", "2612", 1);
    rollingstock::ResetCacheForTesting();
    env_.clock = &clock_;
    env_.throttle_clock = &throttle_clock_;
    env_.handler_env.count = [](const std::string&, const std::string&) {};
    config_.interval = 1s;
    config_.address = it_.Address();
  }
  void TearDown() override {
    // Stopping before the cache reset keeps the flow from reading the rolling-stock number while
    // it is being reset.
    Stop();
    rollingstock::ResetCacheForTesting();
  }
  void Start(std::shared_ptr<ztamqp::Connection> amqp, bool with_http = true) {
    std::shared_ptr<const itclient::HTTPClient> http;
    // Passing with_http false leaves the HTTP client null, which disables the REST handler.
    if (with_http) http = std::make_shared<itclient::HTTPClient>(2s);
    task_ = std::thread([this, amqp, http] {
      // The master-data path does not exist, so there is no preferred antenna and no centre
      // position.
      GNSSFlow(stop_.get_token(), config_, "/nonexistent/masterdata", gnss_, copies_, amqp, http,
               env_);
    });
  }
  void Stop() {
    stop_.request_stop();
    // The joinable check lets TearDown call Stop again after a test has already stopped the flow.
    if (task_.joinable()) task_.join();
  }
  // The records of the stream's own logger (the master data logs its missing directory too).
  static std::vector<nlohmann::json> StreamRecords(CaptureLog& capture) {
    std::vector<nlohmann::json> out;
    for (const auto& r : capture.Json()) {
      // The "" default skips records that carry no sensor field.
      if (r.value("sensor", "") == "gnss") out.push_back(r);
    }
    return out;
  }
  static bool Reliable(const testing::FakeAMQPConnection::Sent& s) {
    // A missing "reliable" key reads as false, matching the JSON that omits false.
    return s.Body()["heading"].value("reliable", false);
  }

  FakeIT it_;
  configs::ConnectionConfig config_;
  util::FakeClock clock_{kNow};
  // A clock separate from clock_ means advancing it moves only the REST interval, not the message
  // timestamps.
  util::FakeClock throttle_clock_{util::TimePoint{} + 1000h};
  FlowEnv env_;
  util::BoundedQueue<Measurement> gnss_{20};
  // The copy queue holds 100, which the stuck-send test exceeds threefold.
  util::BoundedQueue<nearstop::Measurement> copies_{100};
  std::stop_source stop_;
  std::thread task_;
};

TEST_F(GNSSFlowTest, RunsWithoutTransportsAndSaysWhy) {
  CaptureLog capture(logging::Level::kWarning);
  Start(nullptr, /*with_http=*/false);
  gnss_.Push(Fix(52.1));
  copies_.Push(NearStop(false, true));
  while (gnss_.size() != 0 || copies_.size() != 0) std::this_thread::sleep_for(1ms);
  Stop();
  std::vector<std::tuple<std::string, std::string, std::string>> got;
  for (const auto& r : StreamRecords(capture))
    got.emplace_back(r["level"], r["message"], r.value("error", ""));
  // The two handler warnings are the first stream records, in this order.
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(got[0], std::make_tuple("warning", "Cannot initialize AMQP handler",
                                    "connection cannot be nil"));
  EXPECT_EQ(got[1],
            std::make_tuple("warning", "Cannot initialize REST handler", "client cannot be nil"));
}

TEST_F(GNSSFlowTest, BadITAddressLeavesAMQPRunning) {
  CaptureLog capture(logging::Level::kWarning);
  // An address without a scheme cannot be parsed, so REST gets no URL while AMQP keeps working.
  config_.address = "it.local:9000";
  auto amqp = std::make_shared<testing::FakeAMQPConnection>();
  Start(amqp);
  gnss_.Push(Fix(52.1));
  ASSERT_EQ(amqp->WaitFor(1).size(), 1u);
  Stop();
  auto records = StreamRecords(capture);
  ASSERT_GE(records.size(), 2u);
  EXPECT_EQ(records[0]["message"], "Cannot parse IT URL");
  EXPECT_EQ(records[0]["level"], "warning");
  EXPECT_EQ(records[1]["message"], "Cannot initialize REST handler");
  EXPECT_EQ(records[1]["error"], "url cannot be nil");
  EXPECT_TRUE(it_.Seen().empty());
}

TEST_F(GNSSFlowTest, EveryFixToAMQPAtOnceAndToRESTAtMostOncePerInterval) {
  auto amqp = std::make_shared<testing::FakeAMQPConnection>();
  Start(amqp);

  gnss_.Push(Fix(52.1));
  auto msgs = amqp->WaitFor(1);
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].address, "pubsub/huva/onrsu/orv/gnss/basic");
  EXPECT_EQ(msgs[0].message.subject(), "gnss.v1");
  EXPECT_EQ(msgs[0].message.priority(), 4);
  EXPECT_EQ(msgs[0].message.ttl().milliseconds(), 30000);
  EXPECT_EQ(msgs[0].message.content_type(), "application/json; proto=orv.quarion.train.BasicGNSS");
  EXPECT_EQ(msgs[0].Body()["position"]["latitude"], 52.1);
  EXPECT_EQ(msgs[0].Body()["position"]["type"], "ANTENNA");  // no master data: no centre
  EXPECT_TRUE(Reliable(msgs[0]));
  auto puts = it_.WaitFor(1);  // the first hand-over goes out at once
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].method, "PUT");
  EXPECT_EQ(puts[0].path, "/v1/gnssdata");
  EXPECT_EQ(puts[0].Json()["gnssValues"]["position"]["latitude"], 52.1);
  EXPECT_EQ(puts[0].Json()["QVD-Header"]["rollingStockNumber"], "2612");

  gnss_.Push(Fix(52.2));  // within the interval: published, but only stored for REST
  ASSERT_EQ(amqp->WaitFor(2).size(), 2u);

  // 1500ms is past the 1s interval, so the next stored fix, 52.3 and not 52.2, goes out as the
  // second PUT.
  throttle_clock_.Advance(1500ms);
  gnss_.Push(Fix(52.3));
  ASSERT_EQ(amqp->WaitFor(3).size(), 3u);
  puts = it_.WaitFor(2);
  ASSERT_EQ(puts.size(), 2u);
  EXPECT_EQ(puts[1].Json()["gnssValues"]["position"]["latitude"], 52.3);

  Stop();  // ends the flow and its throttle task
  // Exactly two PUTs over three fixes.
  EXPECT_EQ(it_.Seen().size(), 2u);
  EXPECT_EQ(amqp->SentMessages().size(), 3u);
}

TEST_F(GNSSFlowTest, NoIntervalMeansNoRESTButAMQPGoesOn) {
  // A zero interval turns off REST altogether.
  config_.interval = 0s;
  auto amqp = std::make_shared<testing::FakeAMQPConnection>();
  Start(amqp);
  for (double lat : {52.1, 52.2, 52.3}) gnss_.Push(Fix(lat));
  ASSERT_EQ(amqp->WaitFor(3).size(), 3u);
  Stop();
  EXPECT_TRUE(it_.Seen().empty());
}

TEST_F(GNSSFlowTest, NearStopCopiesDecideASlowFixesHeading) {
  auto amqp = std::make_shared<testing::FakeAMQPConnection>();
  Start(amqp);
  size_t sent = 0;
  // Pushes slow fixes until one's reliability is `want`; false when none is within 200 fixes.
  auto until = [&](bool want) {
    for (int i = 0; i < 200; ++i) {
      gnss_.Push(Fix(52.1, /*speed=*/4.9));
      // sent counts cumulatively, so each call waits for exactly one more message.
      auto msgs = amqp->WaitFor(++sent);
      if (msgs.size() != sent) return false;
      if (Reliable(msgs.back()) == want) return true;
      std::this_thread::sleep_for(1ms);  // the copy reader may not have stored the copy yet
    }
    return false;
  };

  gnss_.Push(Fix(52.1, 4.9));  // no near-stop state yet: stopped by its own speed
  auto msgs = amqp->WaitFor(++sent);
  ASSERT_EQ(msgs.size(), sent);
  EXPECT_FALSE(Reliable(msgs.back()));

  copies_.Push(NearStop(/*stopped=*/false, /*validity=*/true));  // rolling
  EXPECT_TRUE(until(true));
  copies_.Push(NearStop(/*stopped=*/true, /*validity=*/true));  // standing
  EXPECT_TRUE(until(false));
  copies_.Push(NearStop(/*stopped=*/false, /*validity=*/false));  // not valid: speed decides again
  copies_.Push(NearStop(/*stopped=*/false, /*validity=*/true));   // and the newest one counts
  EXPECT_TRUE(until(true));
}

TEST_F(GNSSFlowTest, NearStopCopiesAreTakenWhileASendIsStuck) {
  auto amqp = std::make_shared<StuckAMQP>();
  Start(amqp);
  gnss_.Push(Fix(52.1));
  amqp->WaitUntilStuck();
  // Three times the copy queue's capacity: a splitter writing them must never be held back.
  std::stop_source give_up;
  std::jthread watchdog([&](std::stop_token st) {
    std::mutex m;
    std::unique_lock lock(m);
    std::condition_variable_any cv;
    // The predicate is never true, so the wait ends only on timeout or on the watchdog's stop, and
    // either way it requests give_up; after the pushes are done this has no effect.
    if (!cv.wait_for(lock, st, 20s, [] { return false; })) give_up.request_stop();
  });
  for (int i = 0; i < 300; ++i) {
    ASSERT_TRUE(copies_.Push(NearStop(i % 2 == 0, true), give_up.get_token())) << "copy " << i;
  }
  watchdog.request_stop();
  // Releasing only after all 300 pushes shows the copies were taken while the send was blocked.
  amqp->Release();
  ASSERT_EQ(amqp->WaitFor(1).size(), 1u);
}

TEST_F(GNSSFlowTest, PreferredAntennaFromTheMasterDataGivesTheCentre) {
  namespace fs = std::filesystem;
  // The process id keeps parallel test runs from sharing the directory.
  const fs::path dir =
      fs::temp_directory_path() / ("gnss_flow_masterdata_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  auto item = [](const std::string& number, const std::string& accuracy, int x, int y) {
    return "<RollingStockTypeItem><rollingstocknumber>2612</rollingstocknumber><itemtype>GPS</"
           "itemtype>"
           "<itemnumber>" +
           number + "</itemnumber><accuracy_moving>" + accuracy +
           "</accuracy_moving><coordinateX>" + std::to_string(x) + "</coordinateX><coordinateY>" +
           std::to_string(y) + "</coordinateY></RollingStockTypeItem>";
  };
  // The file holds two GPS items for rolling stock 2612: item 1 with zero offsets and accuracy
  // 2.0, and item 2 with offsets 1000/1000 and accuracy 0.5.
  std::ofstream(dir / "20260101_ALGEMEEN_RSI_20260101.xml")
      << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<RollingStockTypeItems>"
      << item("1", "2.0", 0, 0) << item("2", "0.5", 1000, 1000) << "</RollingStockTypeItems>\n";

  CaptureLog capture(logging::Level::kInfo);
  auto amqp = std::make_shared<testing::FakeAMQPConnection>();
  // The flow is started here rather than through Start so that it can be given this directory.
  task_ = std::thread([this, amqp, dir] {
    GNSSFlow(stop_.get_token(), config_, dir.string(), gnss_, copies_, amqp,
             std::make_shared<itclient::HTTPClient>(2s), env_);
  });
  gnss_.Push(Fix(52.1));  // from GNSS1: the preferred GNSS2's offsets still apply
  auto msgs = amqp->WaitFor(1);
  ASSERT_EQ(msgs.size(), 1u);
  // Waiting for the PUT ensures the REST sender's record is logged before Stop.
  ASSERT_EQ(it_.WaitFor(1).size(), 1u);
  Stop();
  fs::remove_all(dir);

  auto position = msgs[0].Body()["position"];
  EXPECT_EQ(position["type"], "CENTER");
  EXPECT_LT(position["latitude"].get<double>(), 52.1);  // heading 0: the centre lies south-west
  EXPECT_LT(position["longitude"].get<double>(), 5.0);
  bool rest_record = false;
  for (const auto& r : StreamRecords(capture)) {
    if (r.value("sender", "") == "gnss postToIT") {
      rest_record = true;
      // The REST record names the preferred antenna, even though the fix came from GNSS1.
      EXPECT_EQ(r["antenna"], "GNSS2") << r.dump();
    }
  }
  EXPECT_TRUE(rest_record);
}

TEST_F(GNSSFlowTest, CancellationEndsAnIdleFlow) {
  Start(std::make_shared<testing::FakeAMQPConnection>());
  // The join succeeded, so the thread is no longer joinable.
  Stop();  // returns: neither queue keeps the flow waiting
  EXPECT_FALSE(task_.joinable());
}

}  // namespace
}  // namespace quarion::streams::gnss
