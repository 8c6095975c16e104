/*
 * Drives ThrottledSender with a fake clock and recording handlers to pin down when a handed-over
 * value is sent. The first value goes at once. Later ones go only when more than the interval has
 * passed since the last send, and a newer hand-over replaces an unsent one. Sends run on a
 * separate task, so tests wait on a SendLog for each expected send before moving the clock.
 * Further tests cover a zero or negative interval, the one-time throttle log per handler, Close,
 * and concurrent hand-overs into one handler shared with an event sender.
 */
#include "sender/throttled_sender.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "logging/capture.h"
#include "sender/event_sender.h"
#include "test_support.h"

namespace quarion::sender {
namespace {

using namespace std::chrono_literals;
using logging::Level;
using logging::testing::CaptureLog;
using testing::RateRecorder;
using testing::SendLog;

const util::TimePoint kStart = util::TimePoint{} + std::chrono::hours(1000);

struct Sent {
  int value;
  util::TimePoint timestamp;
  bool operator==(const Sent&) const = default;
};

// The handler appends each value with the timestamp passed to it and counts rates into rates. The
// factory result is dereferenced without a check.
std::shared_ptr<Handler<int>> Recording(const std::string& name, SendLog<Sent>* log,
                                        RateRecorder* rates) {
  return *NewHandler<int>(
      {}, LoggingOptions{.name = name},
      [=](const SendContext&, const int& v, util::TimePoint ts) {
        log->Add({v, ts});
        return util::Error();
      },
      HandlerEnv{.count = rates->Counter()});
}

std::vector<std::string> Messages(const CaptureLog& log) {
  std::vector<std::string> out;
  // One "message by sender" string per captured record, e.g. "Throttling delivery once every 1m0s
  // by one".
  for (auto& r : log.Json()) out.push_back(r["message"].get<std::string>() + " by " + r["sender"].get<std::string>());
  return out;
}

// Hand-overs at fake times; which values the throttle task sends.
TEST(ThrottledSenderTest, HandOverTimes) {
  struct Case {
    std::string name;
    util::Duration interval;
    std::vector<util::Duration> hand_overs;  // offsets from the start; the value is the index
    std::vector<int> sent;                   // indices of the values sent, in order
  };
  // In the first case, 0 at 0s goes at once, 1 and 2 at 10s and 20s are only stored, and 3 at 70s
  // is more than 60s after the send at 0s, so it goes; 1 and 2 never do. In the fourth case, 100s
  // and 170s each lie over 60s after the sends at 0s and 100s.
  const std::vector<Case> cases = {
      {"first sends at once, inside the interval only stored", 60s, {0s, 10s, 20s, 70s}, {0, 3}},
      {"exactly one interval later is not enough", 60s, {0s, 60s}, {0}},
      {"just over one interval later sends", 60s, {0s, 60s + 1ns}, {0, 1}},
      {"measured from the previous send, not the previous hand-over", 60s,
       {0s, 50s, 100s, 150s, 170s}, {0, 2, 4}},
      {"short interval", 1s, {0s, 500ms, 1001ms, 1500ms, 2002ms}, {0, 2, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    util::FakeClock clock(kStart);
    RateRecorder rates;
    SendLog<Sent> log;
    ThrottledSender<int> sender(ThrottledOptions{c.interval}, {Recording("t", &log, &rates)}, &clock);
    size_t expected = 0;
    for (size_t i = 0; i < c.hand_overs.size(); ++i) {
      clock.Set(kStart + c.hand_overs[i]);
      // Send reports no error whether the value goes now or is only stored.
      EXPECT_FALSE(sender.Send(static_cast<int>(i), clock.Now()));
      if (expected < c.sent.size() && c.sent[expected] == static_cast<int>(i)) {
        ++expected;
        // The run must have started before the clock moves on: its start is what counts.
        ASSERT_TRUE(log.WaitFor(expected)) << "hand-over " << i;
      }
    }
    // A value handed over long after proves nothing else was pending: it is the next one sent.
    clock.Advance(24h);
    sender.Send(1000, clock.Now());
    ASSERT_TRUE(log.WaitFor(expected + 1));
    sender.Close();
    std::vector<Sent> want;
    // Each sent value carries the timestamp it was handed over with, not the time of the send.
    for (int i : c.sent) want.push_back({i, kStart + c.hand_overs[i]});
    want.push_back({1000, clock.Now()});
    EXPECT_EQ(log.Values(), want);
  }
}

TEST(ThrottledSenderTest, ZeroOrNegativeIntervalSendsNothing) {
  // Neither a zero nor a negative interval sends, logs or counts anything, even across hours of
  // fake time.
  for (util::Duration interval : {util::Duration(0s), util::Duration(-5s)}) {
    CaptureLog capture(Level::kTrace);
    RateRecorder rates;
    SendLog<Sent> log;
    util::FakeClock clock(kStart);
    {
      ThrottledSender<int> sender(ThrottledOptions{interval}, {Recording("z", &log, &rates)}, &clock);
      for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(sender.Send(i, kStart));
        clock.Advance(1h);
      }
      sender.Close();
    }
    // Checked after the block, once the sender has been closed and destroyed.
    EXPECT_EQ(log.Size(), 0u);
    EXPECT_TRUE(capture.Json().empty());
    EXPECT_EQ(rates.Total(), 0);
  }
}

TEST(ThrottledSenderTest, FirstSendLogsTheThrottleOncePerPresentHandler) {
  CaptureLog capture(Level::kInfo);
  RateRecorder rates;
  SendLog<Sent> log;
  util::FakeClock clock(kStart);
  // The null entry is skipped. Only the two real handlers log and receive values, so each send
  // adds two entries.
  ThrottledSender<int> sender(ThrottledOptions{60s},
                              {Recording("one", &log, &rates), nullptr, Recording("two", &log, &rates)},
                              &clock);
  sender.Send(1, kStart);
  ASSERT_TRUE(log.WaitFor(2));
  clock.Advance(61s);
  // The timestamp stays kStart; the value goes because the fake clock moved 61s, past the 60s
  // interval.
  sender.Send(2, kStart);
  ASSERT_TRUE(log.WaitFor(4));
  sender.Close();
  // The throttle message appears once per handler, on the first send only, with 60s written as
  // 1m0s.
  EXPECT_EQ(Messages(capture), (std::vector<std::string>{"Throttling delivery once every 1m0s by one",
                                                         "Throttling delivery once every 1m0s by two"}));
}

TEST(ThrottledSenderTest, CloseStopsTheTask) {
  RateRecorder rates;
  SendLog<Sent> log;
  util::FakeClock clock(kStart);
  ThrottledSender<int> sender(ThrottledOptions{1s}, {Recording("c", &log, &rates)}, &clock);
  sender.Send(1, kStart);
  ASSERT_TRUE(log.WaitFor(1));
  sender.Close();  // returns once the task has ended
  clock.Advance(1h);
  // After Close, a hand-over still reports no error but is not sent, even an hour later.
  EXPECT_FALSE(sender.Send(2, kStart));
  sender.Close();  // repeatable
  EXPECT_EQ(log.Values(), (std::vector<Sent>{{1, kStart}}));
}

TEST(ThrottledSenderTest, CloseBeforeAnySendStartsNothing) {
  RateRecorder rates;
  SendLog<Sent> log;
  // No clock is passed here. With Close before the first Send, nothing is sent.
  ThrottledSender<int> sender(ThrottledOptions{1s}, {Recording("c", &log, &rates)});
  sender.Close();
  sender.Send(1, kStart);
  sender.Close();
  EXPECT_EQ(log.Size(), 0u);
}

// A throttled send copies the stored value while the stream keeps handing over new ones: each
// send carries one whole value. Also shares one handler with an event sender, as the streams do.
TEST(ThrottledSenderTest, ValuesAreSentWholeWhileHandedOverConcurrently) {
  // Both fields always carry the same number, so any send seeing them differ received a mix of two
  // values.
  struct Pair {
    int a = 0;
    int b = 0;
    std::string String() const { return "{a:" + std::to_string(a) + " b:" + std::to_string(b) + "}"; }
  };
  std::atomic<int> torn{0};
  std::atomic<int> throttled_sends{0};
  std::atomic<int> event_sends{0};
  auto handler = *NewHandler<Pair>(
      {}, LoggingOptions{.name = "p"},
      [&](const SendContext&, const Pair& p, util::TimePoint) {
        if (p.a != p.b) ++torn;
        // Throttled values are non-negative and event values negative, so the sign tells which
        // sender delivered.
        ++(p.a >= 0 ? throttled_sends : event_sends);
        return util::Error();
      },
      HandlerEnv{.count = testing::Uncounted()});
  // A 1ns interval lets the task send whenever it runs while new values keep arriving.
  ThrottledSender<Pair> throttled(ThrottledOptions{1ns}, {handler});
  EventSender<Pair> event({handler});
  std::jthread other([&] {
    for (int i = 1; i <= 200; ++i) event.Send(Pair{-i, -i}, kStart);
  });
  for (int i = 0; i < 2000; ++i) throttled.Send(Pair{i, i}, kStart);
  other.join();
  // The first hand-over was released at once; let its run happen before closing.
  for (int i = 0; i < 1000 && throttled_sends.load() == 0; ++i) std::this_thread::sleep_for(10ms);
  throttled.Close();
  EXPECT_EQ(torn.load(), 0);
  // The event sender is not throttled: all 200 of its values arrive.
  EXPECT_EQ(event_sends.load(), 200);
  EXPECT_GE(throttled_sends.load(), 1);
}

}  // namespace
}  // namespace quarion::sender
