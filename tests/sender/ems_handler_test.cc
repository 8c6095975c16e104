/*
 * Tests the EMS handler against a fake client that records each session and each map or text send
 * as a line of text, and can fail a session or the nth send. The conversion turns one event into
 * one item per name for each destination: map items for the topic and JSON text for the queue. The
 * tests cover the order of the option checks, the send order, session failure, collecting
 * per-message failures, and an item of unsupported type. Outcomes are read from an injected rate
 * recorder.
 */
#include "sender/ems_handler.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "logging/capture.h"
#include "sender/errors.h"
#include "test_support.h"

namespace quarion::sender {
namespace {

using emsclient::DestinationType;
using emsclient::MapField;
using logging::Level;
using logging::testing::CaptureLog;
using testing::FakeEMSClient;
using testing::RateRecorder;

const char* kTopic = "NL.ZT.IT.SOLVARA.STATEDETERMINATION.INBOUND.T.01";
const char* kQueue = "vt.raw.statedetermination.01";

// Each name becomes one item per destination.
struct States {
  std::vector<std::string> names;  // one record per name
  std::string String() const {
    std::string out = "{names:[";
    // An out string ending in '[' marks the first name, so no space goes before it. For example
    // {"A","B"} prints as {names:[A B]}.
    for (const auto& n : names) out += (out.back() == '[' ? "" : " ") + n;
    return out + "]}";
  }
};

// As the state-determination records do: a map message per record for the topic, its JSON text
// for the queue.
std::vector<EMSItem> Convert(const std::string& destination, const States& s) {
  std::vector<EMSItem> items;
  for (const auto& n : s.names) {
    // The destination name alone picks the form: the topic gets map items and any other
    // destination gets text.
    if (destination == kTopic) {
      items.emplace_back(std::vector<MapField>{{"stateName", std::string(n)}, {"stateValidity", true}});
    } else {
      items.emplace_back("{\"stateName\":\"" + n + "\"}");
    }
  }
  return items;
}

// The topic comes before the queue, and this order fixes the order of the calls the tests expect.
EMSOptions Options(std::shared_ptr<emsclient::Client> client) {
  return EMSOptions{
      .handler_options = configs::HandlerOptions{},
      .client = std::move(client),
      .destinations = {{kTopic, DestinationType::kTopic}, {kQueue, DestinationType::kQueue}},
  };
}

// Builds the handler with the rate recorder's counter injected, so counts do not touch the shared
// registry. handler is set only when construction succeeds.
struct Fixture {
  std::shared_ptr<FakeEMSClient> client = std::make_shared<FakeEMSClient>();
  RateRecorder rates;
  std::shared_ptr<Handler<States>> handler;

  explicit Fixture(EMSConversionFunction<States> convert = Convert) {
    auto h = NewEMSHandler<States>(Options(client), LoggingOptions{.name = "Doorslocked EMS"},
                                   std::move(convert), HandlerEnv{.count = rates.Counter()});
    EXPECT_TRUE(h.ok()) << h.error().Text();
    if (h.ok()) handler = *h;
  }
};

// Each case breaks one more field than the case before it. The conversion function is checked only
// after the options pass.
TEST(EMSHandlerTest, OptionChecksInOrder) {
  auto client = std::make_shared<FakeEMSClient>();
  struct Case {
    std::string name;
    EMSOptions options;
    std::string want;
  };
  std::vector<Case> cases = {
      {"no handler options", EMSOptions{.handler_options = std::nullopt, .client = nullptr, .destinations = {}},
       "handler options cannot be nil"},
      {"no client", EMSOptions{.handler_options = configs::HandlerOptions{}, .client = nullptr, .destinations = {}},
       "client cannot be nil"},
      {"no destinations", EMSOptions{.handler_options = configs::HandlerOptions{}, .client = client, .destinations = {}},
       "destinations cannot be empty"},
      {"second destination unnamed",
       EMSOptions{.handler_options = configs::HandlerOptions{},
                  .client = client,
                  .destinations = {{"a", DestinationType::kTopic}, {"", DestinationType::kQueue}}},
       "destination cannot be empty"},
      {"valid", Options(client), ""},
  };
  for (auto& c : cases) {
    EXPECT_EQ(c.options.Validate().Text(), c.want) << c.name;
    auto h = NewEMSHandler<States>(c.options, LoggingOptions{.name = "x"}, Convert);
    EXPECT_EQ(h.error().Text(), c.want) << c.name;
  }
  auto no_convert = NewEMSHandler<States>(Options(client), LoggingOptions{.name = "x"},
                                          EMSConversionFunction<States>());
  EXPECT_EQ(no_convert.error().Text(), "conversion function cannot be nil");
}

// Each destination's session is opened just before its items, and items go out in order. A whole
// Handle of four messages counts one send_ok.
TEST(EMSHandlerTest, ServesBothDestinationsInOrderMapThenText) {
  Fixture f;
  ASSERT_FALSE(f.handler->Handle(States{{"DoorsLockedLeft", "DoorsLockedRight"}}, {}));
  EXPECT_EQ(f.client->Calls(), (std::vector<std::string>{
                                   std::string("session ") + kTopic + " topic",
                                   std::string("map ") + kTopic + " stateName=DoorsLockedLeft,stateValidity=true 0 non_persistent 60000",
                                   std::string("map ") + kTopic + " stateName=DoorsLockedRight,stateValidity=true 0 non_persistent 60000",
                                   std::string("session ") + kQueue + " queue",
                                   std::string("text ") + kQueue + " {\"stateName\":\"DoorsLockedLeft\"} 0 non_persistent 60000",
                                   std::string("text ") + kQueue + " {\"stateName\":\"DoorsLockedRight\"} 0 non_persistent 60000",
                               }));
  EXPECT_EQ(f.rates.Count("DoorslockedEMSSender", kSendOk), 1);
}

// A failed session ends the call at once: no items are sent and the queue is never opened.
TEST(EMSHandlerTest, SessionFailureStopsAtOnce) {
  CaptureLog log(Level::kError);
  Fixture f;
  f.client->FailSessionFor(kTopic);
  util::Error err = f.handler->Handle(States{{"A"}}, {});
  EXPECT_TRUE(util::Is(err, ErrSend));
  EXPECT_EQ(err.Text(), "error while sending\nfailed to connect to EMS");
  EXPECT_EQ(f.client->Calls(), (std::vector<std::string>{std::string("session ") + kTopic + " topic"}));
  EXPECT_EQ(f.rates.Count("DoorslockedEMSSender", kSendNok), 1);
}

// Send numbers count only sends, not sessions, starting at 1: 1 map A, 2 map B, 3 text A, 4 text
// B. The failures are joined in send order under one prefix, and the other sends still happen,
// giving 2 sessions plus 4 sends. The whole call counts a single send_nok.
TEST(EMSHandlerTest, FailedMessagesAreCollectedAndTheRestStillSent) {
  Fixture f;
  f.client->FailSendNumber(1);  // first map to the topic
  f.client->FailSendNumber(4);  // second text to the queue
  util::Error err = f.handler->Handle(States{{"A", "B"}}, {});
  ASSERT_TRUE(util::Is(err, ErrSend));
  EXPECT_EQ(err.Text(), std::string("error while sending\n") +
                            "send refused: map " + kTopic + " stateName=A,stateValidity=true 0 non_persistent 60000\n" +
                            "send refused: text " + kQueue + " {\"stateName\":\"B\"} 0 non_persistent 60000");
  EXPECT_EQ(f.client->Calls().size(), 6u);
  EXPECT_EQ(f.rates.Count("DoorslockedEMSSender", kSendNok), 1);
}

// The third item has no type, so the call stops there with a non-send error. The first two items
// are already sent, the error does not count against the breaker, and no success line is logged.
TEST(EMSHandlerTest, UnsupportedItemEndsTheCallAsNonSendFailure) {
  CaptureLog log(Level::kDebug);
  Fixture f([](const std::string&, const States&) {
    return std::vector<EMSItem>{std::string("text"), std::vector<MapField>{{"a", std::string("b")}}, EMSItem{}};
  });
  util::Error err = f.handler->Handle(States{}, {});
  EXPECT_EQ(err.Text(), "cannot send unsupported type none");
  EXPECT_FALSE(util::Is(err, ErrSend));
  // The text and the map went out; the second destination was never reached.
  EXPECT_EQ(f.client->Calls(), (std::vector<std::string>{
                                   std::string("session ") + kTopic + " topic",
                                   std::string("text ") + kTopic + " text 0 non_persistent 60000",
                                   std::string("map ") + kTopic + " a=b 0 non_persistent 60000",
                               }));
  EXPECT_EQ(f.rates.Count("DoorslockedEMSSender", kNonSendNok), 1);
  EXPECT_EQ(f.rates.Total(), 1);
  EXPECT_EQ(f.handler->BreakerState(), circuitbreaker::State::kClosed);
  bool success_logged = false;
  for (auto& r : log.Json()) success_logged |= r["message"] == "Message sent successfully";
  EXPECT_FALSE(success_logged);
}

}  // namespace
}  // namespace quarion::sender
