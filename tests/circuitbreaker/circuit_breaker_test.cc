/*
 * Tests drive CircuitBreaker through its closed, open and half-open states using a FakeClock, so
 * time passes only through Advance. In the table test, each Step advances the clock, runs a
 * guarded lambda that returns kBoom or an empty Error, and then checks the returned error, whether
 * the lambda ran and the resulting state. Every transition reported through on_state_change is
 * recorded and compared with the case's expected list. Further tests cover the exact end of the
 * open period, the half-open admission limit, calls that finish after the state changed, and the
 * counts under concurrent callers.
 */
#include "circuitbreaker/circuit_breaker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "util/clock.h"

namespace quarion::circuitbreaker {
namespace {

using namespace std::chrono_literals;

// A single shared error lets SameAs tell the lambda's own failure apart from the breaker's
// kErrOpenState and kErrTooManyRequests.
const util::Error kBoom = util::Error::New("boom");

enum class Outcome { kOk, kFail };
// kOpen and kTooMany are refusals: the breaker returns its own error and the lambda must not run.
enum class Expect { kOk, kFail, kOpen, kTooMany };

struct Step {
  util::Duration advance;  // fake time that passes before the call
  Outcome outcome;         // what the guarded call returns, if it runs
  Expect expect;           // what Execute returns
  // Read after the call, so any transition the call triggered is already included.
  State after;             // state right after the call
};

struct Transition {
  State from;
  State to;
  // The defaulted equality lets EXPECT_EQ compare whole vectors of transitions.
  bool operator==(const Transition&) const = default;
};

// As the cases show, max_requests 0 behaves as one trial, and an interval of 0 s never clears the
// closed-state failure count.
struct Case {
  std::string name;
  uint32_t max_requests;
  util::Duration interval;
  std::vector<Step> steps;
  std::vector<Transition> transitions;
};

// Repeat and Concat build step lists from reusable pieces.
std::vector<Step> Repeat(int n, Step s) { return std::vector<Step>(n, s); }
std::vector<Step> Concat(std::vector<std::vector<Step>> parts) {
  std::vector<Step> out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Both steps take no time, so consecutive counts are never cleared by the clock.
const Step kFailClosed{0s, Outcome::kFail, Expect::kFail, State::kClosed};
const Step kOkClosed{0s, Outcome::kOk, Expect::kOk, State::kClosed};

// The breaker opens on the sixth consecutive failure, and open lasts 60 s counted from the moment
// it opened. In the "failed trial" case it reopens at t=61 s, is still open at t=120 s, and at
// t=122 s (61 s after reopening) a trial runs and closes it. In the interval case, 11 s past the
// 10 s window the count restarts at 1, so five more failures are needed before it opens.
std::vector<Case> Cases() {
  using S = State;
  return {
      {"five failures keep it closed, the sixth opens it", 0, 0s,
       Concat({Repeat(5, kFailClosed), {{0s, Outcome::kFail, Expect::kFail, S::kOpen}}}),
       {{S::kClosed, S::kOpen}}},
      {"a success in between resets the consecutive count", 0, 0s,
       Concat({Repeat(5, kFailClosed), {kOkClosed}, Repeat(5, kFailClosed)}),
       {}},
      {"open refuses calls for 60 s without running them", 0, 0s,
       Concat({Repeat(5, kFailClosed),
               {{0s, Outcome::kFail, Expect::kFail, S::kOpen},
                {1s, Outcome::kOk, Expect::kOpen, S::kOpen},
                {59s, Outcome::kOk, Expect::kOpen, S::kOpen}}}),
       {{S::kClosed, S::kOpen}}},
      {"after 60 s one trial closes it again (max requests 0 means 1)", 0, 0s,
       Concat({Repeat(5, kFailClosed),
               {{0s, Outcome::kFail, Expect::kFail, S::kOpen},
                {60s + 1ms, Outcome::kOk, Expect::kOk, S::kClosed}}}),
       {{S::kClosed, S::kOpen}, {S::kOpen, S::kHalfOpen}, {S::kHalfOpen, S::kClosed}}},
      {"a failed trial opens it for another 60 s", 0, 0s,
       Concat({Repeat(5, kFailClosed),
               {{0s, Outcome::kFail, Expect::kFail, S::kOpen},
                {61s, Outcome::kFail, Expect::kFail, S::kOpen},
                {59s, Outcome::kOk, Expect::kOpen, S::kOpen},
                {2s, Outcome::kOk, Expect::kOk, S::kClosed}}}),
       {{S::kClosed, S::kOpen},
        {S::kOpen, S::kHalfOpen},
        {S::kHalfOpen, S::kOpen},
        {S::kOpen, S::kHalfOpen},
        {S::kHalfOpen, S::kClosed}}},
      {"with max requests 5, five trial successes are needed to close", 5, 0s,
       Concat({Repeat(5, kFailClosed),
               {{0s, Outcome::kFail, Expect::kFail, S::kOpen},
                {61s, Outcome::kOk, Expect::kOk, S::kHalfOpen}},
               Repeat(3, {0s, Outcome::kOk, Expect::kOk, S::kHalfOpen}),
               {{0s, Outcome::kOk, Expect::kOk, S::kClosed}}}),
       {{S::kClosed, S::kOpen}, {S::kOpen, S::kHalfOpen}, {S::kHalfOpen, S::kClosed}}},
      {"half-open: a failure after successful trials opens it", 3, 0s,
       Concat({Repeat(5, kFailClosed),
               {{0s, Outcome::kFail, Expect::kFail, S::kOpen},
                {61s, Outcome::kOk, Expect::kOk, S::kHalfOpen},
                {0s, Outcome::kFail, Expect::kFail, S::kOpen}}}),
       {{S::kClosed, S::kOpen}, {S::kOpen, S::kHalfOpen}, {S::kHalfOpen, S::kOpen}}},
      {"the counting interval clears failures while closed", 0, 10s,
       Concat({Repeat(5, kFailClosed), {{11s, Outcome::kFail, Expect::kFail, S::kClosed}},
               Repeat(4, kFailClosed), {{0s, Outcome::kFail, Expect::kFail, S::kOpen}}}),
       {{S::kClosed, S::kOpen}}},
      {"without an interval the failures are never cleared", 0, 0s,
       Concat({Repeat(5, kFailClosed), {{24h, Outcome::kFail, Expect::kFail, S::kOpen}}}),
       {{S::kClosed, S::kOpen}}},
  };
}

// Each case gets a fresh clock and breaker. The callback captures seen by reference and also
// checks that the configured name is passed through.
TEST(CircuitBreakerTest, StateMachine) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    util::FakeClock clock;
    std::vector<Transition> seen;
    CircuitBreaker cb(Settings{
        .name = "target",
        .max_requests = c.max_requests,
        .interval = c.interval,
        .on_state_change = [&](const std::string& name, State from, State to) {
          EXPECT_EQ(name, "target");
          seen.push_back({from, to});
        },
        .clock = &clock,
    });
    for (size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i));
      const Step& s = c.steps[i];
      // Time advances before the call, so an expired open period is noticed by this Execute.
      clock.Advance(s.advance);
      bool ran = false;
      // ran shows whether the breaker admitted the call at all.
      util::Error err = cb.Execute([&] {
        ran = true;
        return s.outcome == Outcome::kFail ? kBoom : util::Error();
      });
      switch (s.expect) {
        case Expect::kOk:
          EXPECT_FALSE(err) << err.Text();
          EXPECT_TRUE(ran);
          break;
        case Expect::kFail:
          EXPECT_TRUE(err.SameAs(kBoom)) << err.Text();
          EXPECT_TRUE(ran);
          break;
        case Expect::kOpen:
          EXPECT_TRUE(err.SameAs(kErrOpenState)) << err.Text();
          EXPECT_EQ(err.Text(), "circuit breaker is open");
          EXPECT_FALSE(ran);
          break;
        case Expect::kTooMany:
          EXPECT_TRUE(err.SameAs(kErrTooManyRequests)) << err.Text();
          EXPECT_FALSE(ran);
          break;
      }
      // CurrentState can itself move open to half-open (see OpenLastsAFullPeriod), so transitions
      // may also be recorded here.
      EXPECT_EQ(cb.CurrentState(), s.after);
    }
    // The whole sequence, open→half-open included, has to match in order.
    EXPECT_EQ(seen, c.transitions);
  }
}

// Opens a breaker at the clock's current time.
void Trip(CircuitBreaker& cb) {
  // Six failures with no time passing exceed the five consecutive failures that are tolerated. The
  // ASSERT in this void helper only returns from the helper.
  for (int i = 0; i < 6; ++i) cb.Execute([] { return kBoom; });
  ASSERT_EQ(cb.CurrentState(), State::kOpen);
}

// At exactly 60 s the breaker is still open. One nanosecond more makes CurrentState report
// half-open without any Execute.
TEST(CircuitBreakerTest, OpenLastsAFullPeriod) {
  util::FakeClock clock;
  CircuitBreaker cb(Settings{.name = "x", .clock = &clock});
  Trip(cb);
  clock.Advance(60s);
  EXPECT_EQ(cb.CurrentState(), State::kOpen);
  clock.Advance(1ns);
  EXPECT_EQ(cb.CurrentState(), State::kHalfOpen);
}

// The outer and the second call are admitted as the two trials. The third is refused before
// running, and after two trial successes the breaker closes.
TEST(CircuitBreakerTest, HalfOpenRefusesCallsBeyondTheTrials) {
  util::FakeClock clock;
  CircuitBreaker cb(Settings{.name = "x", .max_requests = 2, .clock = &clock});
  Trip(cb);
  clock.Advance(61s);
  // Two trials in flight at once (the inner call runs while the outer one is admitted); a third
  // call is refused.
  util::Error third;
  util::Error second;
  util::Error first = cb.Execute([&] {
    second = cb.Execute([&] {
      third = cb.Execute([] { return util::Error(); });
      return util::Error();
    });
    return util::Error();
  });
  EXPECT_FALSE(first);
  EXPECT_FALSE(second);
  EXPECT_TRUE(third.SameAs(kErrTooManyRequests));
  EXPECT_EQ(third.Text(), "too many requests");
  EXPECT_EQ(cb.CurrentState(), State::kClosed);
}

// Trip runs inside the guarded call. The expected zero total_successes and the open state show
// that the outer call's success is not counted once it returns.
TEST(CircuitBreakerTest, OutcomeOfACallFromAnEarlierStateIsIgnored) {
  util::FakeClock clock;
  CircuitBreaker cb(Settings{.name = "x", .clock = &clock});
  // A slow call admitted while closed; meanwhile other calls open the breaker. Its late success
  // must not count towards the open state's successor.
  util::Error err = cb.Execute([&] {
    Trip(cb);
    return util::Error();
  });
  EXPECT_FALSE(err);
  EXPECT_EQ(cb.CurrentState(), State::kOpen);
  EXPECT_EQ(cb.CurrentCounts().total_successes, 0u);
}

TEST(CircuitBreakerTest, StateNames) {
  EXPECT_EQ(StateName(State::kClosed), "closed");
  EXPECT_EQ(StateName(State::kHalfOpen), "half-open");
  EXPECT_EQ(StateName(State::kOpen), "open");
}

// No clock is given, so the breaker uses its default. The jthreads join when the block closes, so
// the counts are read only after all 2000 calls have ended. Since every call succeeds, the breaker
// never leaves closed.
TEST(CircuitBreakerTest, ConcurrentCallsKeepConsistentCounts) {
  CircuitBreaker cb(Settings{.name = "x"});
  constexpr int kThreads = 4;
  constexpr int kCalls = 500;
  std::atomic<int> ran{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < kCalls; ++i) {
          cb.Execute([&] {
            ran.fetch_add(1);
            return util::Error();
          });
        }
      });
    }
  }
  EXPECT_EQ(ran.load(), kThreads * kCalls);
  Counts c = cb.CurrentCounts();
  EXPECT_EQ(c.requests, static_cast<uint32_t>(kThreads * kCalls));
  EXPECT_EQ(c.total_successes, static_cast<uint32_t>(kThreads * kCalls));
  EXPECT_EQ(cb.CurrentState(), State::kClosed);
}

}  // namespace
}  // namespace quarion::circuitbreaker
