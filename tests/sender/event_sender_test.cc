/*
 * Tests EventSender, which passes one event and its timestamp to each handler in its list, in
 * order. It skips null entries, keeps going after a failure, and joins the errors of the failing
 * handlers. The handlers are real ones wrapping a send function that logs which handler saw which
 * value. SendNow takes its timestamp from the injected clock.
 */
#include "sender/event_sender.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "logging/capture.h"
#include "sender/errors.h"
#include "test_support.h"

namespace quarion::sender {
namespace {

using logging::Level;
using logging::testing::CaptureLog;
using testing::RateRecorder;
using testing::SendLog;

const util::TimePoint kT = util::TimePoint{} + std::chrono::hours(1000);

// The send function records name:value, and appends @T when the timestamp it got is kT, which
// shows the time was passed through unchanged.
std::shared_ptr<Handler<int>> Recording(const std::string& name, SendLog<std::string>* log,
                                        util::Error result, RateRecorder* rates) {
  auto h = NewHandler<int>(
      {}, LoggingOptions{.name = name},
      [=](const SendContext&, const int& v, util::TimePoint ts) {
        log->Add(name + ":" + std::to_string(v) + (ts == kT ? "@T" : "@?"));
        return result;
      },
      HandlerEnv{.count = rates->Counter()});
  return *h;
}

TEST(EventSenderTest, SendsToEveryPresentHandlerInOrderAndJoinsErrors) {
  CaptureLog capture(Level::kError);
  RateRecorder rates;
  SendLog<std::string> sent;
  const util::Error down = util::Error::New("down");
  auto sender = NewEventSender<int>({
      nullptr,  // a handler whose construction failed
      Recording("first", &sent, SendFailure(down), &rates),
      Recording("second", &sent, util::Error(), &rates),
      nullptr,
      Recording("third", &sent, SendFailure(down), &rates),
  });
  util::Error err = sender->Send(7, kT);
  // All three present handlers run even though the first one fails. Each failure keeps its own
  // send prefix in the joined text.
  EXPECT_EQ(sent.Values(), (std::vector<std::string>{"first:7@T", "second:7@T", "third:7@T"}));
  EXPECT_TRUE(util::Is(err, ErrSend));
  EXPECT_EQ(err.Text(), "error while sending\ndown\nerror while sending\ndown");
  EXPECT_EQ(rates.Count("firstSender", kSendNok), 1);
  EXPECT_EQ(rates.Count("secondSender", kSendOk), 1);
}

TEST(EventSenderTest, AbsentFirstAndFailingSecondGivesTheSecondsError) {
  CaptureLog capture(Level::kError);
  RateRecorder rates;
  SendLog<std::string> sent;
  const util::Error down = util::Error::New("down");
  auto sender = NewEventSender<int>({nullptr, Recording("b", &sent, SendFailure(down), &rates)});
  util::Error err = sender->Send(1, kT);
  // With just one failure, the result still matches the cause, and it carries a single prefix.
  EXPECT_TRUE(util::Is(err, down));
  EXPECT_EQ(err.Text(), "error while sending\ndown");
}

TEST(EventSenderTest, AllSucceedGivesNoErrorAndNoHandlersIsFine) {
  RateRecorder rates;
  SendLog<std::string> sent;
  EXPECT_FALSE(NewEventSender<int>({Recording("a", &sent, util::Error(), &rates)})->Send(1, kT));
  // An empty list, or one holding only null, sends nothing and is not an error.
  EXPECT_FALSE(NewEventSender<int>({})->Send(1, kT));
  EXPECT_FALSE(NewEventSender<int>({nullptr})->Send(1, kT));
}

TEST(EventSenderTest, SendNowUsesTheClock) {
  util::FakeClock clock(kT);
  RateRecorder rates;
  SendLog<std::string> sent;
  EventSender<int> sender({Recording("a", &sent, util::Error(), &rates)}, clock);
  // No time is given, so the @T shows it came from the fake clock set to kT.
  EXPECT_FALSE(sender.SendNow(3));
  EXPECT_EQ(sent.Values(), std::vector<std::string>{"a:3@T"});
}

}  // namespace
}  // namespace quarion::sender
