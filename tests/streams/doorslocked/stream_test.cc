#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "logging/capture.h"
#include "streams/doorslocked/flow.h"
#include "streams/doorslocked/stream_state.h"

namespace quarion::doorslocked {
namespace {

using namespace std::chrono_literals;
using stringutil::BoolOption;

Measurement M(DoorSide side, std::optional<bool> locked, bool validity) {
  BoolOption b = locked ? BoolOption::Of(*locked) : BoolOption{};
  return Measurement{util::TimePoint{} + 1h, side, b, validity, "dio2"};
}

// Side and locked value of each entry, for compact expectations: {side, locked or -1 unknown}.
std::vector<std::pair<int, int>> Sides(const Measurements& ms) {
  std::vector<std::pair<int, int>> out;
  for (const auto& [side, m] : ms.entries()) {
    out.emplace_back(side, m->IsLocked.HasValidValue ? int{m->IsLocked.Value} : -1);
  }
  return out;
}
using S = std::vector<std::pair<int, int>>;

TEST(DoorsLockedStreamStateTest, ChangeDetectionTable) {
  struct Row {
    Measurement m;
    bool significant;
    S periodic;
    std::optional<S> ems;   // nullopt: no EMS event
    std::optional<S> amqp;  // nullopt: no AMQP event
  };
  const std::vector<Row> rows = {
      // First measurement of side 1: significant, everything sent.
      {M(1, true, true), true, S{{1, 1}}, S{{1, 1}}, S{{1, 1}}},
      // Same value again: only the periodic hand-over.
      {M(1, true, true), false, S{{1, 1}}, std::nullopt, std::nullopt},
      // Invalid and unlocked: significant; periodic keeps the valid state; no EMS event.
      {M(1, false, false), true, S{{1, 1}}, std::nullopt, S{{1, 0}}},
      // Valid unlocked: compared with the invalid one (same value), not significant.
      {M(1, false, true), false, S{{1, 0}}, std::nullopt, std::nullopt},
      // Side 2 appears: its own EMS event; AMQP carries both sides.
      {M(2, true, true), true, S{{1, 0}, {2, 1}}, S{{2, 1}}, S{{1, 0}, {2, 1}}},
      // Other sides never count and change nothing.
      {M(0, true, true), false, S{{1, 0}, {2, 1}}, std::nullopt, std::nullopt},
      {M(3, false, true), false, S{{1, 0}, {2, 1}}, std::nullopt, std::nullopt},
      // An unknown value reads as "not locked": a change from locked, none from unlocked.
      {M(2, std::nullopt, true), true, S{{1, 0}, {2, 1}}, std::nullopt, S{{1, 0}, {2, -1}}},
      {M(1, std::nullopt, true), false, S{{1, 0}, {2, 1}}, std::nullopt, std::nullopt},
      // Side 2 locked and valid again: significant against the unknown one.
      {M(2, true, true), true, S{{1, 0}, {2, 1}}, S{{2, 1}}, S{{1, -1}, {2, 1}}},
  };
  StreamState state;
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& r = rows[i];
    Step step = state.Update(r.m);
    SCOPED_TRACE("row " + std::to_string(i) + " " + r.m.String());
    EXPECT_EQ(step.valid, r.m.IsValid());
    EXPECT_EQ(step.significant, r.significant);
    ASSERT_TRUE(step.periodic.has_value());  // handed over for every measurement
    EXPECT_EQ(Sides(*step.periodic), r.periodic);
    ASSERT_EQ(step.ems_event.has_value(), r.ems.has_value());
    if (r.ems) {
      EXPECT_EQ(Sides(*step.ems_event), *r.ems);
    }
    ASSERT_EQ(step.amqp_event.has_value(), r.amqp.has_value());
    if (r.amqp) {
      EXPECT_EQ(Sides(*step.amqp_event), *r.amqp);
    }
  }
}

TEST(DoorsLockedStreamStateTest, HandedOutSnapshotsDoNotChangeLater) {
  StreamState state;
  Step first = state.Update(M(1, true, true));
  state.Update(M(1, false, true));
  state.Update(M(2, true, true));
  EXPECT_EQ(Sides(*first.periodic), (S{{1, 1}}));
  EXPECT_EQ(Sides(*first.amqp_event), (S{{1, 1}}));
}

struct Call {
  std::string sender;
  S sides;
  util::TimePoint at;
};

class Recorder {
 public:
  Senders Make(util::Error ems_err = {}, util::Error amqp_err = {}) {
    Senders s;
    s.periodic = [this](const Measurements& ms, util::TimePoint t) { Add("periodic", ms, t); };
    s.ems_event = [this, ems_err](const Measurements& ms, util::TimePoint t) {
      Add("ems", ms, t);
      return ems_err;
    };
    s.amqp_event = [this, amqp_err](const Measurements& ms, util::TimePoint t) {
      Add("amqp", ms, t);
      return amqp_err;
    };
    return s;
  }
  void Add(std::string name, const Measurements& ms, util::TimePoint t) {
    std::lock_guard lock(mu_);
    calls_.push_back({std::move(name), Sides(ms), t});
    cv_.notify_all();
  }
  std::vector<Call> WaitFor(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 10s, [&] { return calls_.size() >= n; });
    return calls_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Call> calls_;
};

TEST(DoorsLockedFlowTest, SendsInOrderWithOneTimePerStepAndEndsOnCancel) {
  logging::testing::CaptureLog capture(logging::Level::kDebug);
  util::BoundedQueue<Measurement> queue(100);
  Recorder rec;
  Senders senders = rec.Make();
  logging::LogDeduplicator dedup;
  util::FakeClock clock(util::TimePoint{} + 100h);
  std::stop_source stop;
  std::jthread task([&] { RunDoorsLocked(stop.get_token(), queue, senders, dedup, clock); });

  queue.Push(M(1, true, true));
  auto calls = rec.WaitFor(3);
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].sender, "periodic");
  EXPECT_EQ(calls[1].sender, "ems");
  EXPECT_EQ(calls[2].sender, "amqp");
  for (const auto& c : calls) EXPECT_EQ(c.at, util::TimePoint{} + 100h);

  clock.Advance(1s);
  queue.Push(M(1, false, false));  // invalid: periodic + amqp only
  calls = rec.WaitFor(5);
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[3].sender, "periodic");
  EXPECT_EQ(calls[3].sides, (S{{1, 1}}));
  EXPECT_EQ(calls[4].sender, "amqp");
  EXPECT_EQ(calls[4].at, util::TimePoint{} + 100h + 1s);

  stop.request_stop();
  task.join();

  bool invalid_logged = false;
  for (const auto& r : capture.Json()) {
    if (r["message"] == "Doorslocked signal is invalid") {
      invalid_logged = true;
      EXPECT_EQ(r["level"], "error");
      EXPECT_EQ(r["error"], "measurement is invalid");
      EXPECT_EQ(r["sensor"], "doorslocked");
      EXPECT_NE(r["measurement"].get<std::string>().find("DoorSide:1"), std::string::npos);
    }
  }
  EXPECT_TRUE(invalid_logged);
}

TEST(DoorsLockedFlowTest, MissingSendersAreSkipped) {
  util::BoundedQueue<Measurement> queue(100);
  Recorder rec;
  Senders senders;
  senders.amqp_event = rec.Make().amqp_event;  // no EMS at all
  logging::LogDeduplicator dedup;
  std::stop_source stop;
  std::jthread task([&] { RunDoorsLocked(stop.get_token(), queue, senders, dedup); });
  queue.Push(M(2, true, true));
  auto calls = rec.WaitFor(1);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].sender, "amqp");
  stop.request_stop();
}

TEST(DoorsLockedFlowTest, RepeatedSendFailuresAreDeduplicated) {
  logging::testing::CaptureLog capture(logging::Level::kInfo);
  util::BoundedQueue<Measurement> queue(100);
  Recorder rec;
  Senders senders = rec.Make({}, util::Error::New("broker down"));
  logging::LogDeduplicator dedup;
  std::stop_source stop;
  std::jthread task([&] { RunDoorsLocked(stop.get_token(), queue, senders, dedup); });
  // Alternating values: every one is significant, so every one goes to AMQP and fails.
  for (int i = 0; i < 6; ++i) queue.Push(M(1, i % 2 == 0, true));
  rec.WaitFor(18);
  stop.request_stop();
  task.join();

  std::vector<std::string> levels;
  for (const auto& r : capture.Json()) {
    if (r["message"].get<std::string>().find("Error sending event message to AMQP") !=
        std::string::npos) {
      levels.push_back(r["level"]);
      EXPECT_EQ(r["error"], "broker down");
    }
  }
  // The first at error; the 5th repeat (6th failure) at warning; the rest below info.
  EXPECT_EQ(levels, (std::vector<std::string>{"error", "warning"}));
}

}  // namespace
}  // namespace quarion::doorslocked
