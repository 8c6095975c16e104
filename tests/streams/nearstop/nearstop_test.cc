/*
 * Tests the nearstop stream. It covers the measurement's text, validity and proto forms, its
 * state-determination record, StreamState change detection, the RunNearStop loop with its senders
 * and error logs, and the derived nearstop that turns ground speed into Stopped or Rolling and
 * PUTs it. kT0 carries 125 ms so every time format must show whether it keeps milliseconds. Calls
 * collects strings from worker threads and lets the test wait for a count.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <thread>

#include "async/server.h"
#include "logging/capture.h"
#include "sender/handler.h"
#include "rollingstock/rollingstock.h"
#include "streams/nearstop/derived_nearstop.h"
#include "streams/nearstop/flow.h"
#include "streams/nearstop/measurement.h"

namespace quarion::nearstop {
namespace {

using namespace std::chrono_literals;
using stringutil::BoolOption;

const util::TimePoint kT0 =
    std::chrono::sys_days{std::chrono::year{2023} / 11 / 10} + 10h + 50min + 30s + 125ms;

// An empty stopped value gives a BoolOption with no valid value.
Measurement M(std::optional<bool> stopped, bool validity, std::string source = "dio2") {
  return Measurement{kT0, stopped ? BoolOption::Of(*stopped) : BoolOption{}, validity,
                     std::move(source)};
}

TEST(NearStopMeasurementTest, TracePayloadNamesEveryField) {
  EXPECT_EQ(sender::PayloadText(M(true, false, "dio2-box")),
            "{TimeOfMeasurement:2023-11-10T10:50:30.125Z Stopped:{HasValidValue:true Value:true} Validity:false "
            "Source:dio2-box}");
}

TEST(NearStopMeasurementTest, ValidityAndProtoTable) {
  struct Case {
    Measurement m;
    bool valid;
    orv::common::Tristate stopped;
  };
  // A measurement is valid only when its validity flag is true and its stopped value is known. The
  // proto's stopped field is TRUE or FALSE only then, and UNSPECIFIED otherwise.
  for (const Case& c : {
           Case{M(true, true), true, orv::common::TRUE},
           Case{M(false, true), true, orv::common::FALSE},
           Case{M(true, false), false, orv::common::UNSPECIFIED},
           Case{M(std::nullopt, true), false, orv::common::UNSPECIFIED},
       }) {
    EXPECT_EQ(c.m.IsValid(), c.valid) << c.m.String();
    auto p = c.m.ToProto();
    EXPECT_EQ(p.stopped(), c.stopped) << c.m.String();
    EXPECT_EQ(p.timestamp().nanos(), 125'000'000);
    EXPECT_EQ(p.source(), "dio2");
  }
  // An empty source leaves the proto's source field unset.
  EXPECT_FALSE(M(true, true, "").ToProto().has_source());
}

TEST(NearStopMeasurementTest, RecordIsOneNearStopState) {
  // The rolling-stock number comes from this environment variable. The cache is reset before and
  // after the test, so this value is read fresh and does not leak into other tests.
  setenv("HUVA_RSU_NR", "2612", 1);
  rollingstock::ResetCacheForTesting();
  util::FakeClock clock(kT0 + 1h);
  for (auto [stopped, value] : {std::pair{true, "Stopped"}, std::pair{false, "Rolling"}}) {
    auto records = M(stopped, false, "box").ToStateDetermination(clock);
    ASSERT_TRUE(records.ok());
    ASSERT_EQ(records->size(), 1u);
    const auto& r = (*records)[0];
    EXPECT_EQ(r.StateName, "NearStop");
    EXPECT_EQ(r.StateValue, value);
    EXPECT_FALSE(r.StateValidity);
    EXPECT_EQ(r.StateSource, "box");
    // Generation and state time both come from the clock, kT0 + 1 h, in whole seconds without
    // milliseconds. StateValidity copies the measurement's validity flag.
    EXPECT_EQ(r.TimeOfGeneration, "2023-11-10T11:50:30Z");
    EXPECT_EQ(r.ToJSON(),
              std::string(R"({"rollingStockNumber":"2612","timeOfGeneration":"2023-11-10T11:50:30Z",)"
                          R"("stateSource":"box","stateTime":"2023-11-10T11:50:30Z",)"
                          R"("stateName":"NearStop","stateValue":")") +
                  value + R"(","stateValidity":false})");
  }
  rollingstock::ResetCacheForTesting();
}

TEST(NearStopStreamStateTest, ChangeDetectionTable) {
  struct Row {
    Measurement m;
    bool significant, periodic, ems, amqp;
  };
  // A row is significant when its stopped value differs from the previous one, with unknown read
  // as not stopped. Every valid measurement gets a periodic report. An EMS event needs a valid
  // significant change, and an AMQP event needs any significant change.
  const std::vector<Row> rows = {
      {M(true, true), true, true, true, true},                // first, valid, stopped
      {M(true, true), false, true, false, false},             // unchanged
      {M(false, false), true, false, false, true},            // invalid, not stopped: AMQP only
      {M(true, true), true, true, true, true},                // against the invalid one
      {M(std::nullopt, true), true, false, false, true},      // unknown reads as not stopped
      {M(false, true), false, true, false, false},            // same value as the unknown one
      {M(true, false), true, false, false, true},             // invalid change
      {M(true, true), false, true, false, false},             // no change against the invalid one
  };
  StreamState state;
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& r = rows[i];
    Step step = state.Update(r.m);
    SCOPED_TRACE("row " + std::to_string(i) + " " + r.m.String());
    EXPECT_EQ(step.valid, r.m.IsValid());
    EXPECT_EQ(step.significant, r.significant);
    EXPECT_EQ(step.periodic.has_value(), r.periodic);
    EXPECT_EQ(step.ems_event.has_value(), r.ems);
    EXPECT_EQ(step.amqp_event.has_value(), r.amqp);
    // Every report is the measurement itself.
    for (const auto* report : {&step.periodic, &step.ems_event, &step.amqp_event}) {
      if (*report) {
        EXPECT_EQ((*report)->String(), r.m.String());
      }
    }
    // The previous measurement is always replaced, even by an invalid one, so the next comparison
    // is against it.
    EXPECT_EQ(state.previous(), r.m);
  }
}

class Calls {
 public:
  void Add(std::string s) {
    std::lock_guard lock(mu_);
    v_.push_back(std::move(s));
    cv_.notify_all();
  }
  std::vector<std::string> WaitFor(size_t n) {
    std::unique_lock lock(mu_);
    // The wait lasts at most 10 s and then returns whatever arrived, so a missing call fails the
    // comparison instead of hanging.
    cv_.wait_for(lock, 10s, [&] { return v_.size() >= n; });
    return v_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> v_;
};

TEST(NearStopFlowTest, SendsByTheTableAndLogsFailures) {
  logging::testing::CaptureLog capture(logging::Level::kInfo);
  util::BoundedQueue<Measurement> queue(100);
  Calls calls;
  Senders senders;
  // The senders run on the RunNearStop thread, so they record through the locked Calls.
  senders.periodic = [&](const Measurement& m, util::TimePoint) {
    calls.Add(std::string("periodic ") + (m.Stopped.Value ? "1" : "0"));
  };
  senders.ems_event = [&](const Measurement& m, util::TimePoint) {
    calls.Add(std::string("ems ") + (m.Stopped.Value ? "1" : "0"));
    // The EMS sender always fails so that the error log can be checked.
    return util::Error::New("ems down");
  };
  senders.amqp_event = [&](const Measurement& m, util::TimePoint) {
    calls.Add(std::string("amqp ") + (m.Stopped.Value ? "1" : "0"));
    return util::Error();
  };
  logging::LogDeduplicator dedup;
  std::stop_source stop;
  std::jthread task([&] { RunNearStop(stop.get_token(), queue, senders, dedup); });
  queue.Push(M(true, true));
  queue.Push(M(false, false));
  // The valid stopped measurement triggers periodic, EMS and AMQP in that order. The invalid one
  // triggers AMQP only, which makes four calls.
  auto got = calls.WaitFor(4);
  // Stop is requested only after all four calls are seen, so the loop has handled both
  // measurements.
  stop.request_stop();
  task.join();
  EXPECT_EQ(got, (std::vector<std::string>{"periodic 1", "ems 1", "amqp 1", "amqp 0"}));
  int ems_errors = 0, invalid = 0;
  for (const auto& r : capture.Json()) {
    if (r["message"] == "Error sending event message to EMS") {
      ++ems_errors;
      EXPECT_EQ(r["level"], "error");
      EXPECT_EQ(r["error"], "ems down");
      EXPECT_EQ(r["sensor"], "nearstop");
    }
    if (r["message"] == "Nearstop signal is invalid") ++invalid;
  }
  // There is one EMS error log for the single failed send, and one invalid-signal log for the
  // single invalid measurement.
  EXPECT_EQ(ems_errors, 1);
  EXPECT_EQ(invalid, 1);
}

TEST(DerivedNearStopTest, ThresholdTable) {
  struct Case {
    double speed;
    const char* want;
  };
  // Speeds up to and including 5.0 give Stopped, negatives included. 5.01, NaN and infinity give
  // Rolling.
  for (const Case& c : {Case{5.0, "Stopped"}, Case{5.01, "Rolling"}, Case{0, "Stopped"},
                        Case{-3, "Stopped"}, Case{120, "Rolling"},
                        Case{std::numeric_limits<double>::quiet_NaN(), "Rolling"},
                        Case{std::numeric_limits<double>::infinity(), "Rolling"}}) {
    EXPECT_STREQ(DeriveNearStop(c.speed), c.want) << c.speed;
  }
}

TEST(DerivedNearStopTest, BodyKeysAndValuesInOrder) {
  util::FakeClock clock(kT0 + 2s);
  auto body = StateDeterminationMessage("2612", {3.5, kT0}, clock);
  // The source is "TCMS" and validity is true. stateTime is the measurement time and
  // timeOfGeneration is the clock time, both with milliseconds.
  EXPECT_EQ(body.dump(),
            R"({"QVD-Header":{"rollingStockNumber":"2612","timeOfGeneration":"2023-11-10T10:50:32.125Z"},)"
            R"("StateDeterminationValues":[{"source":"TCMS","stateTime":"2023-11-10T10:50:30.125Z",)"
            R"("name":"NearStop","value":"Stopped","validity":true}]})");
}

// Each speed gives one PUT even when the state is unchanged, and a failing PUT does not end the
// loop.
TEST(DerivedNearStopTest, EverySpeedGivesOnePutEvenWithoutChange) {
  util::BoundedQueue<SpeedOverGroundMeasurement> speeds(10);
  Calls calls;
  PutFunction put = [&](const nlohmann::ordered_json& body, const std::string& signal) {
    calls.Add(signal + " " + body["StateDeterminationValues"][0]["value"].get<std::string>());
    return util::Error::New("platform down");  // failures do not stop the loop
  };
  std::stop_source stop;
  std::jthread task([&] { RunDerivedNearstop(stop.get_token(), speeds, "2612", put); });
  for (double v : {0.0, 0.0, 80.0, 80.0}) speeds.Push({v, kT0});
  auto got = calls.WaitFor(4);
  stop.request_stop();
  task.join();
  EXPECT_EQ(got, (std::vector<std::string>{"NearStop Stopped", "NearStop Stopped",
                                           "NearStop Rolling", "NearStop Rolling"}));
}

TEST(DerivedNearStopTest, WithoutTargetValuesAreStillReadAndLogged) {
  logging::testing::CaptureLog capture(logging::Level::kDebug);
  util::BoundedQueue<SpeedOverGroundMeasurement> speeds(10);
  std::stop_source stop;
  // With no put function nothing is sent, but each value read is still derived and logged.
  std::jthread task([&] { RunDerivedNearstop(stop.get_token(), speeds, "2612", nullptr); });
  // The test asks for at least 15 of the 25 logs, the pushes beyond the queue's capacity of 10.
  for (int i = 0; i < 25; ++i) speeds.Push({5.01, kT0});  // more than the queue holds
  stop.request_stop();
  task.join();
  int received = 0;
  for (const auto& r : capture.Json()) {
    std::string msg = r["message"];
    if (msg.starts_with("derivednearstop.ProcessSpeedMeasurements received speed")) {
      ++received;
      EXPECT_EQ(msg, "derivednearstop.ProcessSpeedMeasurements received speed: "
                     "{5.01 2023-11-10T10:50:30.125Z}. Derived NearStop: Rolling");
      EXPECT_EQ(r["sensor"], "speedoverground");
    }
  }
  EXPECT_GE(received, 15);
}

}  // namespace
}  // namespace quarion::nearstop

namespace quarion::nearstop {
namespace {

// The real PUT sender against an IT platform stand-in on loopback.
TEST(DerivedNearStopTest, PutsEachStateToTheStateDeterminationURL) {
  struct Seen {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::pair<std::string, std::string>> requests;  // method+path, body
  };
  auto seen = std::make_shared<Seen>();
  util::WaitGroup wg;
  // Port 0 lets the system pick a free port. The handler records method with path, and body, under
  // the mutex and answers 200.
  auto server = async::StartServer(wg, "127.0.0.1", 0, [seen](async::Request& req, async::Response& resp) {
    std::lock_guard lock(seen->mu);
    seen->requests.emplace_back(req.method + " " + req.path, req.body);
    seen->cv.notify_all();
    resp.status = 200;
  });
  // WaitListening returns the bound port, and 0 means the server never started listening.
  int port = server->WaitListening(10s);
  ASSERT_NE(port, 0);
  // The target URL is read from the environment, so it must be set before the task starts.
  setenv("IT_STATEDETERMINATION_URL",
         ("http://127.0.0.1:" + std::to_string(port) + "/v1/statedetermination").c_str(), 1);

  util::BoundedQueue<SpeedOverGroundMeasurement> speeds(10);
  std::stop_source stop;
  std::jthread task([&] { ProcessSpeedMeasurementsForDerivedNearstop("2612", speeds, stop.get_token()); });
  speeds.Push({12.5, kT0});
  speeds.Push({0.5, kT0});
  {
    std::unique_lock lock(seen->mu);
    seen->cv.wait_for(lock, 10s, [&] { return seen->requests.size() >= 2; });
    ASSERT_EQ(seen->requests.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(seen->requests[i].first, "PUT /v1/statedetermination");
      auto body = nlohmann::json::parse(seen->requests[i].second);
      EXPECT_EQ(body["QVD-Header"]["rollingStockNumber"], "2612");
      // Requests arrive in push order: 12.5 gives Rolling and 0.5 gives Stopped, both with the
      // measurement time as stateTime.
      EXPECT_EQ(body["StateDeterminationValues"][0]["value"], i == 0 ? "Rolling" : "Stopped");
      EXPECT_EQ(body["StateDeterminationValues"][0]["stateTime"], "2023-11-10T10:50:30.125Z");
    }
  }
  stop.request_stop();
  task.join();
  server->Shutdown();
  // The variable is removed so later tests do not send to this port.
  unsetenv("IT_STATEDETERMINATION_URL");
}

}  // namespace
}  // namespace quarion::nearstop

namespace quarion::nearstop {
namespace {

TEST(DerivedNearStopTest, AnUnusableTargetURLStillDerivesAndLogsEveryValue) {
  logging::testing::CaptureLog capture(logging::Level::kDebug);
  // A relative URL must never lead to a "failed to PUT" log, while every value is still derived
  // and logged.
  setenv("IT_STATEDETERMINATION_URL", "relative/path", 1);
  util::BoundedQueue<SpeedOverGroundMeasurement> speeds(10);
  std::stop_source stop;
  std::jthread task([&] { ProcessSpeedMeasurementsForDerivedNearstop("2612", speeds, stop.get_token()); });
  for (int i = 0; i < 12; ++i) speeds.Push({1.0, kT0});
  stop.request_stop();
  task.join();
  unsetenv("IT_STATEDETERMINATION_URL");
  int received = 0;
  for (const auto& r : capture.Json()) {
    std::string msg = r["message"];
    EXPECT_EQ(msg.find("failed to PUT"), std::string::npos) << msg;
    if (msg.starts_with("derivednearstop.ProcessSpeedMeasurements received speed")) ++received;
  }
  // Twelve pushes into a queue of 10 mean at least 2 values were read before the stop.
  EXPECT_GE(received, 2);
}

}  // namespace
}  // namespace quarion::nearstop
