/*
 * Tests for DIO2 state messages, from the JSON body to the queued measurements. Unmarshal turns a
 * body into a header and a list of states. Each state's GetType and Convert yield either a
 * doors-locked or a near-stop measurement, and Validate checks the header. DIO2Handler joins these
 * steps: it pushes measurements onto two 100-slot bounded queues and answers with an HTTP status.
 * The fixture sets HUVA_RSU_NR and resets the rolling stock cache around every test, so the
 * expected train number is 2612 in each one.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include <nlohmann/json.hpp>

#include "hal/dio2/handler.h"
#include "hal/dio2/message.h"
#include "logging/capture.h"
#include "rollingstock/rollingstock.h"

namespace quarion::dio2 {
namespace {

using namespace std::chrono_literals;
using stringutil::BoolOption;

constexpr const char* kTrain = "2612";

class DIO2Test : public ::testing::Test {
 protected:
  // The environment variable is set before the cache is reset, so no value cached by an earlier
  // test survives into this one.
  void SetUp() override {
    setenv("HUVA_RSU_NR", kTrain, 1);
    rollingstock::ResetCacheForTesting();
  }
  void TearDown() override { rollingstock::ResetCacheForTesting(); }
};

// The time has a +01:00 offset, so it is 09:50:30.5 UTC, which is what kStateTime holds.
nlohmann::json StateJSON(const std::string& name, const std::string& value,
                         const std::string& validity = "1") {
  return {{"name", name}, {"source", "dio2-box"}, {"stateTime", "2023-11-10T10:50:30.5+01:00"},
          {"validity", validity}, {"value", value}};
}

// With the defaults the header passes Validate. The train and type parameters let ValidateTable
// break one header field at a time.
std::string Body(const std::vector<nlohmann::json>& states, const std::string& train = kTrain,
                 const std::string& type = "StateDeterminations") {
  nlohmann::json j = {
      {"header",
       {{"messageCreation", "2023-11-10T09:50:31Z"}, {"messageType", type},
        {"rollingStockNumber", train}, {"sequenceNumber", 17}}},
      {"StateDeterminations", states},
  };
  return j.dump();
}

// 10:50:30.5+01:00 is 09:50:30.500 UTC: midnight of 10 November 2023 plus 9h, 50min, 30s and
// 500ms.
const util::TimePoint kStateTime =
    std::chrono::sys_days{std::chrono::year{2023} / 11 / 10} + 9h + 50min + 30s + 500ms;

// Reading the table: for doors, value "0" means locked and "1" means not locked. For near stop,
// "1" means stopped. Any other value gives an empty BoolOption, and conversion still succeeds.
// Validity is true only for the text "1".
TEST_F(DIO2Test, ConversionTable) {
  struct Case {
    std::string name, value, validity;
    StateType type;
    int side;           // doors locked only
    BoolOption state;   // locked (doors) or stopped (near stop)
    bool valid;
  };
  const BoolOption kTrue = BoolOption::Of(true), kFalse = BoolOption::Of(false), kNone{};
  for (const Case& c : {
           // DIO0 maps to side 1 and DIO1 to side 2. DIO2 carries no side, so 0 is expected there.
           Case{"DIO0", "1", "1", StateType::kDoorsLocked, 1, kFalse, true},  // "1": not locked
           Case{"DIO0", "0", "1", StateType::kDoorsLocked, 1, kTrue, true},
           Case{"DIO1", "0", "1", StateType::kDoorsLocked, 2, kTrue, true},
           Case{"DIO1", "1", "0", StateType::kDoorsLocked, 2, kFalse, false},
           Case{"DIO0", "2", "1", StateType::kDoorsLocked, 1, kNone, true},
           Case{"DIO0", "", "1", StateType::kDoorsLocked, 1, kNone, true},
           Case{"DIO2", "1", "1", StateType::kNearStop, 0, kTrue, true},
           Case{"DIO2", "0", "1", StateType::kNearStop, 0, kFalse, true},
           Case{"DIO2", "x", "1", StateType::kNearStop, 0, kNone, true},
           Case{"DIO2", "1", "2", StateType::kNearStop, 0, kTrue, false},
           Case{"DIO2", "1", "yes", StateType::kNearStop, 0, kTrue, false},
           Case{"DIO2", "1", "", StateType::kNearStop, 0, kTrue, false},
           // One optional sign only: "--0" and "--1" are no numbers.
           Case{"DIO0", "--0", "1", StateType::kDoorsLocked, 1, kNone, true},
           Case{"DIO1", "-0", "1", StateType::kDoorsLocked, 2, kTrue, true},
           Case{"DIO2", "1", "--1", StateType::kNearStop, 0, kTrue, false},
       }) {
    SCOPED_TRACE(c.name + " value " + c.value + " validity " + c.validity);
    // The fields are passed by position: name, source, time, validity, value.
    State s{c.name, "dio2-box", *datetimeutil::ParseRFC339Time("2023-11-10T10:50:30.5+01:00"),
            c.validity, c.value};
    EXPECT_EQ(s.GetType(), c.type);
    auto got = s.Convert();
    ASSERT_TRUE(got.ok());
    if (c.type == StateType::kDoorsLocked) {
      auto* m = std::get_if<doorslocked::Measurement>(&*got);
      ASSERT_NE(m, nullptr);
      EXPECT_EQ(m->DoorSide, c.side);
      EXPECT_EQ(m->IsLocked, c.state);
      EXPECT_EQ(m->Validity, c.valid);
      EXPECT_EQ(m->Source, "dio2-box");
      EXPECT_EQ(m->TimeOfMeasurement, kStateTime);
    } else {
      auto* m = std::get_if<nearstop::Measurement>(&*got);
      ASSERT_NE(m, nullptr);
      EXPECT_EQ(m->Stopped, c.state);
      EXPECT_EQ(m->Validity, c.valid);
      EXPECT_EQ(m->TimeOfMeasurement, kStateTime);
    }
  }
  // Names are matched exactly: a different case, extra space or empty name gives kUnknown and door
  // side 0. Convert then fails with "<name> is not a valid state".
  for (const char* bad : {"DIO3", "dio0", "", " DIO0"}) {
    State s{bad, "", {}, "1", "1"};
    EXPECT_EQ(s.GetType(), StateType::kUnknown);
    EXPECT_EQ(s.GetDoorSide(), 0);
    auto got = s.Convert();
    ASSERT_FALSE(got.ok()) << bad;
    EXPECT_EQ(got.error().Text(), std::string(bad) + " is not a valid state");
  }
}

TEST_F(DIO2Test, UnmarshalMatchesKeysWithoutCaseAndIgnoresOthers) {
  // Keys match at every level whatever their case, and unknown keys such as "extra" and "other"
  // are ignored. Text after the closing brace is accepted, and a null element in the list becomes
  // an empty State.
  auto msg = Unmarshal(R"({"HEADER":{"messagetype":"StateDeterminations","RollingStockNumber":"7",
      "SEQUENCENUMBER":3,"extra":true},"statedeterminations":[{"NAME":"DIO1","Value":"0",
      "StateTime":"2023-11-10T09:50:30.5Z"},null],"other":[1,2]} trailing text)");
  ASSERT_TRUE(msg.ok()) << msg.error().Text();
  EXPECT_EQ(msg->Header.MessageType, "StateDeterminations");
  EXPECT_EQ(msg->Header.RollingStockNumber, "7");
  EXPECT_EQ(msg->Header.SequenceNumber, 3);
  ASSERT_EQ(msg->Body.size(), 2u);
  EXPECT_EQ(msg->Body[0].Name, "DIO1");
  EXPECT_EQ(msg->Body[0].Value, "0");
  EXPECT_EQ(msg->Body[0].StateTime.time, kStateTime);
  EXPECT_EQ(msg->Body[1].Name, "");  // null element: an empty state
}

TEST_F(DIO2Test, UnmarshalRejectsWhatIsNotTheMessage) {
  // Each body must fail: a top level that is no object, a known key with the wrong JSON type, or a
  // stateTime without the "T" separator. A sequenceNumber fails when it is fractional, a string,
  // in exponent form or outside int64. Times outside the range the clock holds fail too.
  for (const char* body : {
           "", "   ", "[]", "[{}]", "42", "\"text\"", "{",
           R"({"StateDeterminations":{"name":"DIO0"}})",
           R"({"StateDeterminations":[{"name":"DIO0","value":1}]})",
           R"({"StateDeterminations":[{"name":"DIO0","validity":true}]})",
           R"({"StateDeterminations":[{"name":"DIO0","stateTime":"2023-11-10 10:50:30Z"}]})",
           R"({"StateDeterminations":[{"name":"DIO0","stateTime":null}]})",
           R"({"StateDeterminations":[7]})",
           R"({"header":"x"})",
           R"({"header":{"sequenceNumber":1.5}})",
           R"({"header":{"sequenceNumber":"1"}})",
           R"({"header":{"messageCreation":"yesterday"}})",
           // Integers that do not fit the field are refused, not wrapped.
           R"({"header":{"sequenceNumber":9223372036854775808}})",
           R"({"header":{"sequenceNumber":18446744073709551615}})",
           R"({"header":{"sequenceNumber":18446744073709551616}})",
           R"({"header":{"sequenceNumber":-9223372036854775809}})",
           R"({"header":{"sequenceNumber":1e3}})",
           // Times the clock cannot hold are refused, not wrapped.
           R"({"StateDeterminations":[{"name":"DIO0","stateTime":"4010-05-01T10:00:00Z"}]})",
           R"({"StateDeterminations":[{"name":"DIO0","stateTime":"9999-12-31T23:59:59Z"}]})",
           R"({"header":{"messageCreation":"0001-01-01T00:00:00Z"}})",
       }) {
    EXPECT_FALSE(Unmarshal(body).ok()) << body;
  }
  // A bare "null" document is accepted and yields no states.
  auto null_doc = Unmarshal("null");
  ASSERT_TRUE(null_doc.ok());
  EXPECT_TRUE(null_doc->Body.empty());
  // Values that are no part of the message are parsed, not built: deep nesting costs no stack.
  EXPECT_FALSE(Unmarshal(std::string(100000, '[') + std::string(100000, ']')).ok());
  // The deep "other" value is skipped without trouble, but the message still fails because the
  // state's source is an array.
  auto deep = Unmarshal("{\"other\":" + std::string(100000, '[') + std::string(100000, ']') +
                        R"(,"StateDeterminations":[{"name":"DIO0","source":[[[{"x":1}]]]}]})");
  EXPECT_FALSE(deep.ok());  // a source that is no text
  // Here the same skipped nesting plus an unknown object inside the state leaves a valid one-state
  // message.
  auto skipped = Unmarshal("{\"other\":" + std::string(100000, '[') + std::string(100000, ']') +
                           R"(,"StateDeterminations":[{"name":"DIO0","extra":{"a":[1,{"b":2}]}}]})");
  ASSERT_TRUE(skipped.ok()) << skipped.error().Text();
  ASSERT_EQ(skipped->Body.size(), 1u);
  EXPECT_EQ(skipped->Body[0].Name, "DIO0");
}

TEST_F(DIO2Test, UnmarshalReadsTheWholeInt64Range) {
  // Both ends of int64 are read exactly; the cases just past them are refused in the test above.
  for (const auto& [text, want] : std::vector<std::pair<std::string, int64_t>>{
           {"9223372036854775807", INT64_MAX}, {"-9223372036854775808", INT64_MIN}, {"0", 0}, {"-1", -1}}) {
    auto msg = Unmarshal(R"({"header":{"sequenceNumber":)" + text + "}}");
    ASSERT_TRUE(msg.ok()) << text << ": " << msg.error().Text();
    EXPECT_EQ(msg->Header.SequenceNumber, want);
  }
}

// Among keys that differ only in case, the last one in the text wins. In the fourth case
// "value":"0", then "Value":"2", then "value":"1" gives "1".
TEST_F(DIO2Test, OfKeysThatDifferOnlyInCaseTheLaterInTheBodyWins) {
  struct Case {
    const char* state;
    const char* value;
  };
  for (const Case& c : {
           Case{R"({"value":"1","VALUE":"0"})", "0"},
           Case{R"({"VALUE":"0","value":"1"})", "1"},
           Case{R"({"Value":"1","vAlUe":"0","value":"1","VALUE":"0"})", "0"},
           Case{R"({"value":"0","Value":"2","value":"1"})", "1"},
       }) {
    auto msg = Unmarshal(std::string(R"({"StateDeterminations":[)") + c.state + "]}");
    ASSERT_TRUE(msg.ok()) << c.state;
    ASSERT_EQ(msg->Body.size(), 1u);
    EXPECT_EQ(msg->Body[0].Value, c.value) << c.state;
  }
  // The same for the top level and the header.
  auto msg = Unmarshal(R"({"header":{"messageType":"A","MESSAGETYPE":"B"},
      "StateDeterminations":[{"name":"DIO0"}],"statedeterminations":[{"name":"DIO1"},{"name":"DIO2"}]})");
  ASSERT_TRUE(msg.ok());
  EXPECT_EQ(msg->Header.MessageType, "B");
  ASSERT_EQ(msg->Body.size(), 2u);
  EXPECT_EQ(msg->Body[0].Name, "DIO1");
}

TEST_F(DIO2Test, ValidateTable) {
  // value() is used, so every body in this table must unmarshal; only Validate is expected to
  // fail.
  auto parse = [](const std::string& body) { return Unmarshal(body).value(); };
  struct Case {
    std::string body;
    std::string want;  // "" for no error
  };
  for (const Case& c : {
           Case{Body({StateJSON("DIO0", "1")}), ""},
           Case{R"({"StateDeterminations":[{"name":"DIO0"}]})", "header cannot be empty"},
           Case{Body({StateJSON("DIO0", "1")}, kTrain, "Other"),
                "incorrect message type Other in header"},
           Case{Body({StateJSON("DIO0", "1")}, "9999"),
                "message rolling stock number 9999 is not equal to expected 2612"},
           Case{Body({}), "body cannot contain zero elements"},
       }) {
    util::Error err = parse(c.body).Validate();
    EXPECT_EQ(err ? err.Text() : "", c.want) << c.body;
  }
}

class DIO2HandlerTest : public DIO2Test {
 protected:
  // ServeHTTP is called directly, with no server in between. The stop token lets a test cancel a
  // push that is blocked on a full queue.
  async::Response Serve(const std::string& method, const std::string& body,
                        std::stop_token stop = {}) {
    async::Request req;
    req.method = method;
    req.path = "/v1/statedetermination";
    req.body = body;
    req.stop = stop;
    async::Response resp;
    handler_->ServeHTTP(req, resp);
    return resp;
  }
  util::BoundedQueue<doorslocked::Measurement> doors_{100};
  util::BoundedQueue<nearstop::Measurement> nearstop_{100};
  // The handler writes into the same two queues the tests read, each holding at most 100
  // measurements.
  std::shared_ptr<DIO2Handler> handler_ = NewDIO2Handler(doors_, nearstop_);
};

// DIO0 with value "1" is side 1, not locked. A success answers 200 with an empty body.
TEST_F(DIO2HandlerTest, DoorStateIsQueuedAndAnswered200) {
  auto resp = Serve("PUT", Body({StateJSON("DIO0", "1")}));
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.body, "");
  ASSERT_EQ(doors_.size(), 1u);
  auto m = *doors_.TryPop();
  EXPECT_EQ(m.DoorSide, 1);
  EXPECT_EQ(m.IsLocked, BoolOption::Of(false));
  EXPECT_TRUE(m.Validity);
  EXPECT_EQ(nearstop_.size(), 0u);
}

// POST is served like PUT. All door measurements are queued before any near-stop one, wherever
// they sit in the array, and each kind keeps its array order.
TEST_F(DIO2HandlerTest, DoorsAreQueuedBeforeNearStopEachInArrayOrder) {
  logging::testing::CaptureLog capture(logging::Level::kTrace);
  auto resp = Serve("POST", Body({StateJSON("DIO2", "1"), StateJSON("DIO1", "0"),
                                  StateJSON("DIO2", "0"), StateJSON("DIO0", "1")}));
  EXPECT_EQ(resp.status, 200);
  ASSERT_EQ(doors_.size(), 2u);
  EXPECT_EQ(doors_.TryPop()->DoorSide, 2);
  EXPECT_EQ(doors_.TryPop()->DoorSide, 1);
  ASSERT_EQ(nearstop_.size(), 2u);
  EXPECT_EQ(nearstop_.TryPop()->Stopped, BoolOption::Of(true));
  EXPECT_EQ(nearstop_.TryPop()->Stopped, BoolOption::Of(false));
  std::vector<std::string> sends;
  for (const auto& r : capture.Json()) {
    std::string msg = r["message"];
    if (msg.starts_with("Sending")) {
      // Cutting at " measurement" keeps only the kind, so the order of the logged sends can be
      // compared with the order of the queues.
      sends.push_back(msg.substr(0, msg.find(" measurement")));
      EXPECT_EQ(r["hal"], "dio2");
      EXPECT_TRUE(r.contains("measurement"));
    }
  }
  EXPECT_EQ(sends, (std::vector<std::string>{"Sending doorslocked", "Sending doorslocked",
                                             "Sending nearstop", "Sending nearstop"}));
}

// OPTIONS gets 200 even though "not json" could never unmarshal.
TEST_F(DIO2HandlerTest, OptionsAnswers200WithoutReadingTheBody) {
  auto resp = Serve("OPTIONS", "not json");
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.body, "");
}

// Every body that fails to unmarshal gets the same 400 plain-text answer and one warning log, and
// nothing is queued.
TEST_F(DIO2HandlerTest, UndecodableBodiesAreAnswered400AndQueueNothing) {
  logging::testing::CaptureLog capture(logging::Level::kTrace);
  for (const std::string& body : {
           std::string("[1]"), std::string(""),
           std::string(R"({"header":{"sequenceNumber":9223372036854775808},"StateDeterminations":[]})"),
           Body({StateJSON("DIO0", "1")}).replace(Body({StateJSON("DIO0", "1")}).find("2023-11-10T10:50:30.5"), 4,
                                                   "4010"),
       }) {
    auto resp = Serve("PUT", body);
    EXPECT_EQ(resp.status, 400) << body;
    EXPECT_EQ(resp.body, "Cannot unmarshal request body\n") << body;
    EXPECT_EQ(resp.headers.Get("Content-Type"), "text/plain; charset=utf-8");
    auto records = capture.Json();
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back()["message"], "Failed to unmarshal received DIO2 message");
    EXPECT_EQ(records.back()["level"], "warning");
    EXPECT_EQ(doors_.size(), 0u) << body;
    EXPECT_EQ(nearstop_.size(), 0u) << body;
  }
}

// The handler does not call Validate: a wrong train, another message type or a missing header is
// still queued and answered 200. An empty list is answered 200 and queues nothing.
TEST_F(DIO2HandlerTest, TheHeaderIsNotChecked) {
  struct Case {
    std::string name;
    std::string body;
    size_t queued;
  };
  for (const Case& c : {
           Case{"another train", Body({StateJSON("DIO0", "1")}, "9999"), 1},
           Case{"another message type", Body({StateJSON("DIO0", "1")}, kTrain, "Heartbeat"), 1},
           Case{"no header", R"({"StateDeterminations":[{"name":"DIO1","value":"0","validity":"1",
                "stateTime":"2023-11-10T09:50:30Z"}]})", 1},
           Case{"an empty list", Body({}), 0},
       }) {
    auto resp = Serve("PUT", c.body);
    EXPECT_EQ(resp.status, 200) << c.name;
    EXPECT_EQ(resp.body, "") << c.name;
    EXPECT_EQ(doors_.size(), c.queued) << c.name;
    // The queue is drained after each case so that the next case's count starts from zero.
    while (doors_.TryPop()) {
    }
  }
}

// One unknown state drops the whole message: the valid DIO0 and DIO2 states are not queued either.
// The answer is still 200, with no Content-Type, and one warning names the failing state.
TEST_F(DIO2HandlerTest, AnUnknownStateDropsTheMessageButIsAnswered200) {
  logging::testing::CaptureLog capture(logging::Level::kTrace);
  auto resp = Serve("PUT", Body({StateJSON("DIO0", "1"), StateJSON("DIO7", "1"), StateJSON("DIO2", "1")}));
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.body, "");
  EXPECT_FALSE(resp.headers.Has("Content-Type"));
  EXPECT_EQ(doors_.size(), 0u);
  EXPECT_EQ(nearstop_.size(), 0u);
  auto records = capture.Json();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back()["message"], "Errors converting DIO2 message to measurements");
  EXPECT_EQ(records.back()["level"], "warning");
  EXPECT_EQ(records.back()["error"], "DIO7 is not a valid state");
}

// Each state that fails is logged at trace level. Their errors are joined in array order with a
// newline into the one warning.
TEST_F(DIO2HandlerTest, UnknownStatesAreAllTracedAndJoined) {
  logging::testing::CaptureLog capture(logging::Level::kTrace);
  auto resp = Serve("PUT", Body({StateJSON("X", "1"), StateJSON("Y", "1")}));
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.body, "");
  int traces = 0;
  for (const auto& r : capture.Json()) {
    if (r["message"].get<std::string>().starts_with("Cannot convert state")) {
      ++traces;
      EXPECT_EQ(r["level"], "trace");
    }
    if (r["message"] == "Errors converting DIO2 message to measurements") {
      EXPECT_EQ(r["error"], "X is not a valid state\nY is not a valid state");
    }
  }
  EXPECT_EQ(traces, 2);
}

// Filling the doors queue to its capacity of 100 makes the handler's push block.
TEST_F(DIO2HandlerTest, APushBlockedOnAFullQueueGivesUpOnStop) {
  for (int i = 0; i < 100; ++i) doors_.Push(doorslocked::Measurement{});
  std::stop_source stop;
  async::Response resp;
  std::jthread request([&] { resp = Serve("PUT", Body({StateJSON("DIO0", "1")}), stop.get_token()); });
  // The sleep gives the request time to reach the blocked push before the stop arrives.
  std::this_thread::sleep_for(50ms);
  stop.request_stop();
  request.join();
  // A stopped push is answered 503, and the full queue is left as it was.
  EXPECT_EQ(resp.status, 503);
  EXPECT_EQ(doors_.size(), 100u);
}

// Without a stop token, the request waits until a slot frees up. Its push then refills the queue
// to 100 and the answer is 200.
TEST_F(DIO2HandlerTest, AWaitingRequestFinishesWhenTheStreamTakesAValue) {
  for (int i = 0; i < 100; ++i) doors_.Push(doorslocked::Measurement{});
  async::Response resp;
  std::jthread request([&] { resp = Serve("PUT", Body({StateJSON("DIO1", "0")})); });
  std::this_thread::sleep_for(20ms);
  doors_.TryPop();  // room for one
  request.join();
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(doors_.size(), 100u);
}

}  // namespace
}  // namespace quarion::dio2
