/*
 * Tests the generic Handler that wraps a send function. It checks construction, builds rate
 * titles, and sorts each outcome into send ok, send failure or non-send failure, each with its own
 * rate and log lines. It drives the circuit breaker with a fake clock, thins repeated errors
 * through the optional deduplicator, and runs Handle from two threads at once. Only failures
 * wrapped by SendFailure reach the breaker and carry the send prefix. The log is captured as JSON
 * records and filtered by message text.
 */
#include "sender/handler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "logging/capture.h"
#include "logging/log_deduplicator.h"
#include "sender/errors.h"
#include "test_support.h"
#include "util/clock.h"

namespace quarion::sender {
namespace {

using namespace std::chrono_literals;
using logging::Level;
using logging::testing::CaptureLog;
using testing::RateRecorder;

struct Reading {
  int value = 0;
};
std::ostream& operator<<(std::ostream& os, const Reading& r) { return os << "{value:" << r.value << "}"; }

// 54 years of 365 days past the epoch. With the 250 ms added in the trace test, it is expected to
// print as 2023-12-19T00:00:00.250Z.
const util::TimePoint kT0 = util::TimePoint{} + std::chrono::hours(24 * 365 * 54);

// Records with the given message, in order.
std::vector<nlohmann::json> WithMessage(const CaptureLog& log, const std::string& msg) {
  std::vector<nlohmann::json> out;
  for (auto& r : log.Json()) {
    if (r["message"] == msg) out.push_back(r);
  }
  return out;
}

std::vector<std::string> Messages(const CaptureLog& log) {
  std::vector<std::string> out;
  for (auto& r : log.Json()) out.push_back(r["level"].get<std::string>() + " " + r["message"].get<std::string>());
  return out;
}

// The name is checked before the send function. Default HandlerOptions pass Validate, and a
// missing one fails.
TEST(HandlerTest, ConstructorChecks) {
  SendFunction<Reading> ok = [](const SendContext&, const Reading&, util::TimePoint) { return util::Error(); };
  auto no_name = NewHandler<Reading>({}, LoggingOptions{.name = ""}, ok);
  ASSERT_FALSE(no_name.ok());
  EXPECT_EQ(no_name.error().Text(), "name cannot be empty");
  auto no_send = NewHandler<Reading>({}, LoggingOptions{.name = "x"}, SendFunction<Reading>());
  ASSERT_FALSE(no_send.ok());
  EXPECT_EQ(no_send.error().Text(), "send function cannot be nil");
  EXPECT_TRUE((NewHandler<Reading>({}, LoggingOptions{.name = "x"}, ok).ok()));
  EXPECT_EQ(Validate(std::nullopt).Text(), "handler options cannot be nil");
  EXPECT_FALSE(Validate(configs::HandlerOptions{}));
}

TEST(HandlerTest, RateTitles) {
  struct Case {
    std::string name, signal, want;
  };
  for (const Case& c : std::vector<Case>{
           {"Doorslocked EMS", "", "DoorslockedEMSSender"},
           {"gnss postToIT", "GNSSData", "gnsspostToITSender_GNSSData"},
           {"AMQP Basic GNSS", "", "AMQPBasicGNSSSender"},
           {"a-b.c_d  (e)/f", "Sig Type", "a-b.c_defSender_Sig Type"},
       }) {
    EXPECT_EQ(RateTitle(c.name, c.signal), c.want) << c.name;
  }
}

// One send's outcome: what handle returns, which rate rises, which lines are logged.
TEST(HandlerTest, OutcomeRateAndLog) {
  const util::Error transport = util::Error::New("connection refused");
  const util::Error build = util::Error::New("missing payload");
  enum class Returned { kNone, kSendError, kNonSendError };
  struct Case {
    std::string name;
    util::Error send_result;
    Returned returned;
    const char* rate;
    std::vector<std::string> lines;  // "level message" in order
  };
  const std::vector<Case> cases = {
      {"success", util::Error(), Returned::kNone, kSendOk,
       {"debug Sending message", "debug Message sent successfully"}},
      {"transport failure", SendFailure(transport), Returned::kSendError, kSendNok,
       {"debug Sending message", "error Error sending message"}},
      // Not the transport's fault: counted apart and kept out of the breaker, but reported as a
      // failure, never as sent.
      {"non-send failure", build, Returned::kNonSendError, kNonSendNok,
       {"debug Sending message", "debug Non-send error while sending message",
        "error Error sending message"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CaptureLog log(Level::kDebug);
    RateRecorder rates;
    auto h = NewHandler<Reading>(
        {}, LoggingOptions{.name = "Doorslocked EMS"},
        [&](const SendContext& ctx, const Reading&, util::TimePoint) {
          // The handler adds the sender name as the last field of the logger it passes to the send
          // function.
          EXPECT_EQ(ctx.logger.fields().back().second, logging::Entry::FieldValue(std::string("Doorslocked EMS")));
          return c.send_result;
        },
        HandlerEnv{.count = rates.Counter()});
    ASSERT_TRUE(h.ok());
    util::Error err = (*h)->Handle(Reading{1}, kT0);
    switch (c.returned) {
      case Returned::kNone:
        EXPECT_FALSE(err) << err.Text();
        break;
      case Returned::kSendError:
        EXPECT_TRUE(util::Is(err, ErrSend));
        EXPECT_TRUE(util::Is(err, transport));
        EXPECT_EQ(err.Text(), "error while sending\nconnection refused");
        break;
      case Returned::kNonSendError:
        // A non-send failure comes back as the same error object, with no prefix added.
        EXPECT_TRUE(err.SameAs(build));
        EXPECT_FALSE(util::Is(err, ErrSend));
        break;
    }
    EXPECT_EQ(rates.Count("DoorslockedEMSSender", c.rate), 1);
    EXPECT_EQ(rates.Total(), 1);
    EXPECT_EQ(Messages(log), c.lines);
    for (auto& r : log.Json()) EXPECT_EQ(r["sender"], "Doorslocked EMS");
    // The error field of the log line holds the same text the caller receives.
    for (auto& r : WithMessage(log, "Error sending message")) EXPECT_EQ(r["error"], err.Text());
    // The breaker never holds a non-send failure against the transport.
    EXPECT_EQ((*h)->BreakerState(), circuitbreaker::State::kClosed);
  }
}

// Twenty plain errors in a row leave the breaker closed, while six wrapped failures open it in the
// tests below.
TEST(HandlerTest, NonSendFailuresNeverOpenTheBreaker) {
  CaptureLog log(Level::kError);
  RateRecorder rates;
  auto h = NewHandler<Reading>(
      {}, LoggingOptions{.name = "n"},
      [](const SendContext&, const Reading&, util::TimePoint) { return util::Error::New("bad item"); },
      HandlerEnv{.count = rates.Counter()});
  for (int i = 0; i < 20; ++i) EXPECT_EQ((*h)->Handle(Reading{i}, kT0).Text(), "bad item");
  EXPECT_EQ((*h)->BreakerState(), circuitbreaker::State::kClosed);
  EXPECT_EQ(rates.Count("nSender", kNonSendNok), 20);
}

TEST(HandlerTest, TraceLevelLogsPayloadAndTimestamp) {
  CaptureLog log(Level::kTrace);
  auto h = NewHandler<Reading>({}, LoggingOptions{.name = "t"},
                               [](const SendContext&, const Reading&, util::TimePoint) { return util::Error(); },
                               HandlerEnv{.count = testing::Uncounted()});
  ASSERT_FALSE((*h)->Handle(Reading{42}, kT0 + 250ms));
  for (const char* msg : {"Sending message", "Message sent successfully"}) {
    auto recs = WithMessage(log, msg);
    ASSERT_EQ(recs.size(), 1u) << msg;
    EXPECT_EQ(recs[0]["level"], "trace");
    EXPECT_EQ(recs[0]["payload"], "{value:42}");
    EXPECT_EQ(recs[0]["timestamp"], "2023-12-19T00:00:00.250Z");
  }
}

// The breaker inside a handler, with its log lines; refused calls are neither sent nor counted.
TEST(HandlerTest, BreakerOpensBacksOffAndCloses) {
  CaptureLog log(Level::kDebug);
  util::FakeClock clock(kT0);
  RateRecorder rates;
  std::atomic<bool> fail{true};
  std::atomic<int> sent{0};
  auto h = NewHandler<Reading>(
      configs::HandlerOptions{.cb_interval = 0s, .cb_maxrequests = 5}, LoggingOptions{.name = "b"},
      [&](const SendContext&, const Reading&, util::TimePoint) {
        ++sent;
        return fail ? SendFailure(util::Error::New("down")) : util::Error();
      },
      HandlerEnv{.clock = &clock, .count = rates.Counter()});
  Handler<Reading>& handler = **h;

  // Five failures keep the breaker closed, and the sixth opens it and logs at error level.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(util::Is(handler.Handle(Reading{i}, kT0), ErrSend));
  EXPECT_TRUE(WithMessage(log, "Circuit breaker has been opened, backing off").empty());
  ASSERT_TRUE(util::Is(handler.Handle(Reading{6}, kT0), ErrSend));
  auto opened = WithMessage(log, "Circuit breaker has been opened, backing off");
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0]["level"], "error");
  EXPECT_EQ(opened[0]["sender"], "b");

  fail = false;
  clock.Advance(59s);
  // 59s into the open period the call is refused. The refusal is not sent and not counted, but it
  // is still logged as a send error.
  util::Error refused = handler.Handle(Reading{7}, kT0);
  EXPECT_EQ(refused.Text(), "circuit breaker is open");
  EXPECT_EQ(sent.load(), 6);
  EXPECT_EQ(rates.Total(), 6);
  auto errors = WithMessage(log, "Error sending message");
  EXPECT_EQ(errors.back()["error"], "circuit breaker is open");

  clock.Advance(2s);
  // After 61s the breaker is half-open. Four successes leave it half-open, and the fifth closes
  // it, matching cb_maxrequests = 5.
  for (int i = 0; i < 4; ++i) {
    EXPECT_FALSE(handler.Handle(Reading{8}, kT0));
    EXPECT_EQ(handler.BreakerState(), circuitbreaker::State::kHalfOpen);
  }
  auto half = WithMessage(log, "Circuit breaker has been half-opened, attempting to send");
  ASSERT_EQ(half.size(), 1u);
  EXPECT_EQ(half[0]["level"], "debug");
  EXPECT_TRUE(WithMessage(log, "Circuit breaker has been closed, resuming sending").empty());
  EXPECT_FALSE(handler.Handle(Reading{9}, kT0));
  auto closed = WithMessage(log, "Circuit breaker has been closed, resuming sending");
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0]["level"], "info");
  EXPECT_EQ(rates.Count("bSender", kSendOk), 5);
  EXPECT_EQ(rates.Count("bSender", kSendNok), 6);
}

// With default options, six failures open the breaker. 61s later one call is let through
// half-open, and its failure reopens the breaker. That reopening is logged at debug, not error.
TEST(HandlerTest, StateChangesAreTracedWithNewThenOldState) {
  CaptureLog log(Level::kTrace);
  util::FakeClock clock(kT0);
  auto h = NewHandler<Reading>({}, LoggingOptions{.name = "s"},
                               [](const SendContext&, const Reading&, util::TimePoint) {
                                 return SendFailure(util::Error::New("x"));
                               },
                               HandlerEnv{.clock = &clock, .count = testing::Uncounted()});
  for (int i = 0; i < 6; ++i) (*h)->Handle(Reading{}, kT0);
  clock.Advance(61s);
  (*h)->Handle(Reading{}, kT0);
  std::vector<std::string> traced;
  for (auto& r : log.Json()) {
    std::string m = r["message"];
    if (m.rfind("Current circuit breaker state", 0) == 0) traced.push_back(m);
  }
  EXPECT_EQ(traced, (std::vector<std::string>{
                        "Current circuit breaker state: open, previous circuit breaker state: closed",
                        "Current circuit breaker state: half-open, previous circuit breaker state: open",
                        "Current circuit breaker state: open, previous circuit breaker state: half-open",
                    }));
  auto reopened = WithMessage(log, "Circuit breaker has been opened, backing off");
  ASSERT_EQ(reopened.size(), 2u);
  EXPECT_EQ(reopened[1]["level"], "debug");
}

TEST(HandlerTest, DeduplicatorThinsRepeatedSendErrors) {
  for (bool with_dedup : {true, false}) {
    SCOPED_TRACE(with_dedup ? "with deduplicator" : "without");
    CaptureLog log(Level::kDebug);
    LoggingOptions lo{.name = "d"};
    if (with_dedup) lo.log_deduplicator = std::make_shared<logging::LogDeduplicator>();
    // With cb_maxrequests at 0, every call still reaches the send function and logs an error.
    auto h = NewHandler<Reading>(
        configs::HandlerOptions{.cb_interval = 1s, .cb_maxrequests = 0}, lo,
        [](const SendContext&, const Reading&, util::TimePoint) { return SendFailure(util::Error::New("down")); },
        HandlerEnv{.count = testing::Uncounted()});
    for (int i = 0; i < 10; ++i) (*h)->Handle(Reading{i}, kT0);
    std::vector<std::string> lines;
    for (auto& r : log.Json()) {
      std::string m = r["message"];
      // find rather than a prefix match, because the deduplicator puts a repeat count before the
      // message.
      if (m.find("Error sending message") != std::string::npos) {
        lines.push_back(r["level"].get<std::string>() + " " + m);
      }
    }
    if (with_dedup) {
      // The first error logs at error level and the second call's identical error is dropped. The
      // later ones log at debug with a running count.
      ASSERT_EQ(lines.size(), 9u);
      EXPECT_EQ(lines[0], "error Error sending message");
      for (size_t i = 1; i < lines.size(); ++i) {
        // Calls 3 to 10 are repeats 2 to 9.
        EXPECT_EQ(lines[i].rfind("debug (repeated " + std::to_string(i + 1) + "x) ", 0), 0u) << lines[i];
      }
    } else {
      EXPECT_EQ(lines, std::vector<std::string>(10, "error Error sending message"));
    }
  }
}

// Two tasks share one handler, as a stream's own task and its throttled sender's task do.
TEST(HandlerTest, ConcurrentHandleFromTwoTasks) {
  CaptureLog log(Level::kInfo);
  RateRecorder rates;
  auto h = NewHandler<Reading>(
      {}, LoggingOptions{.log_deduplicator = std::make_shared<logging::LogDeduplicator>(), .name = "c"},
      [](const SendContext&, const Reading& r, util::TimePoint) {
        return r.value % 3 == 0 ? SendFailure(util::Error::New("x")) : util::Error();
      },
      HandlerEnv{.count = rates.Counter()});
  // Values divisible by 3 fail, so the breaker can open partway through, and the calls it refuses
  // are not counted.
  constexpr int kCalls = 300;
  {
    // The inner braces bound the jthreads, which join at the end of the block, so both tasks
    // finish before the counts are read.
    std::vector<std::jthread> tasks;
    for (int t = 0; t < 2; ++t) {
      tasks.emplace_back([&] {
        for (int i = 1; i <= kCalls; ++i) (*h)->Handle(Reading{i}, kT0);
      });
    }
  }
  // Every call is either counted or refused by the breaker; never both.
  EXPECT_LE(rates.Total(), 2 * kCalls);
  EXPECT_GT(rates.Count("cSender", kSendOk), 0);
}

}  // namespace
}  // namespace quarion::sender
