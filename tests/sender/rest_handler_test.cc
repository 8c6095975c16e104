/*
 * Exercises the REST sender handler against a loopback fake of the IT platform. The tests cover
 * the order of option checks, the method and JSON body of each request, how a refused request is
 * reported and counted, and the need for a log deduplicator. Each test builds RESTOptions and
 * LoggingOptions and creates a handler through NewRESTHandler<Fix>. It then calls Handle and
 * checks the fake's recorded requests or a chain-monitoring rate.
 */
#include "sender/rest_handler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "chainmonitoring/chain_monitoring.h"
#include "logging/capture.h"
#include "peers/it_platform/fake_it_platform.h"
#include "sender/errors.h"

namespace quarion::sender {
namespace {

using namespace std::chrono_literals;
using logging::Level;
using logging::testing::CaptureLog;

// The IT platform on loopback, answering 200; each request as "method path body".
class FakeIT : public testpeers::FakeITPlatform {
 public:
  // Every request is answered with status 200 until a test calls Answer with another code.
  FakeIT() : FakeITPlatform(200) {}
  itclient::URL Url(const std::string& path) const {
    return *itclient::ParseRequestURI(FakeITPlatform::Url(path));
  }
  std::vector<std::string> Lines() {
    std::vector<std::string> out;
    // One line per recorded request, in arrival order, e.g. `PUT /v1/gnssdata {"lat":52.5}`, so a
    // whole request sequence compares as one vector.
    for (const auto& r : Seen()) out.push_back(r.method + " " + r.path + " " + r.body);
    return out;
  }
};

// The value handed to the handler. Its to_json gives the default request body, as the
// `{"lat":52.5}` line below shows.
struct Fix {
  double lat = 0;
  std::string String() const { return "{lat:" + std::to_string(lat) + "}"; }
};
void to_json(nlohmann::ordered_json& j, const Fix& f) { j = {{"lat", f.lat}}; }

// Builds the logging options with a fresh deduplicator. The name and signal together also form the
// rate title checked below.
LoggingOptions Logging(std::string name, std::string signal) {
  return LoggingOptions{.logger = logging::Entry(),
                        .log_deduplicator = std::make_shared<logging::LogDeduplicator>(),
                        .name = std::move(name),
                        .signal_type = std::move(signal)};
}

TEST(RESTHandlerTest, OptionChecksInOrder) {
  auto client = std::make_shared<itclient::HTTPClient>(1s);
  auto url = itclient::ParseRequestURI("http://127.0.0.1:1/v1/gnssdata");
  struct Case {
    std::string name;
    RESTOptions options;
    std::string want;
  };
  // Each case leaves out the field of its own check while the earlier checks pass, so the expected
  // text shows the order: handler options, client, URL, then method. The method check is
  // case-sensitive and admits only PUT and POST.
  std::vector<Case> cases = {
      {"no handler options", RESTOptions{}, "handler options cannot be nil"},
      {"no client",
       RESTOptions{.handler_options = configs::HandlerOptions{}, .url = *url, .method = "PUT"},
       "client cannot be nil"},
      {"no url",
       RESTOptions{.handler_options = configs::HandlerOptions{}, .client = client, .method = "PUT"},
       "url cannot be nil"},
      {"lower-case method",
       RESTOptions{.handler_options = configs::HandlerOptions{},
                   .client = client,
                   .url = *url,
                   .method = "put"},
       "method is put but should be either PUT or POST"},
      {"GET",
       RESTOptions{.handler_options = configs::HandlerOptions{},
                   .client = client,
                   .url = *url,
                   .method = "GET"},
       "method is GET but should be either PUT or POST"},
      {"POST",
       RESTOptions{.handler_options = configs::HandlerOptions{},
                   .client = client,
                   .url = *url,
                   .method = "POST"},
       ""},
  };
  for (auto& c : cases) {
    EXPECT_EQ(c.options.Validate().Text(), c.want) << c.name;
    // The factory reports the same text as Validate, so an invalid option set is refused at
    // construction.
    EXPECT_EQ(NewRESTHandler<Fix>(c.options, Logging("r", "")).error().Text(), c.want) << c.name;
  }
}

TEST(RESTHandlerTest, SendsWithTheConfiguredMethodAndBody) {
  CaptureLog log(Level::kError);
  FakeIT it;
  auto client = std::make_shared<itclient::HTTPClient>(1s);
  for (std::string method : {"PUT", "POST"}) {
    RESTOptions o{.handler_options = configs::HandlerOptions{},
                  .client = client,
                  .url = it.Url("/v1/gnssdata"),
                  .method = method};
    auto plain = NewRESTHandler<Fix>(o, Logging("gnss postToIT", "GNSSData"));
    ASSERT_TRUE(plain.ok()) << plain.error().Text();
    // The rate title joins the name with its space removed, "Sender_" and the signal: "gnss
    // postToIT" and "GNSSData" give "gnsspostToITSender_GNSSData".
    EXPECT_EQ((*plain)->rate_title(), "gnsspostToITSender_GNSSData");
    // An empty error means the fake's 200 answer counted as success.
    EXPECT_FALSE((*plain)->Handle(Fix{52.5}, {}));
    // With a converter, the body is the converter's JSON instead of to_json's, here
    // `{"converted":4.5}`.
    auto converted = NewRESTHandler<Fix>(o, Logging("gnss postToIT", "GNSSData"), [](const Fix& f) {
      return nlohmann::ordered_json{{"converted", f.lat}};
    });
    EXPECT_FALSE((*converted)->Handle(Fix{4.5}, {}));
  }
  EXPECT_EQ(it.Lines(), (std::vector<std::string>{
                            R"(PUT /v1/gnssdata {"lat":52.5})",
                            R"(PUT /v1/gnssdata {"converted":4.5})",
                            R"(POST /v1/gnssdata {"lat":52.5})",
                            R"(POST /v1/gnssdata {"converted":4.5})",
                        }));
}

TEST(RESTHandlerTest, RefusedBodyIsASendFailure) {
  CaptureLog log(Level::kError);
  FakeIT it;
  it.Answer(500);
  RESTOptions o{.handler_options = configs::HandlerOptions{},
                .client = std::make_shared<itclient::HTTPClient>(1s),
                .url = it.Url("/v1/gnssdata"),
                .method = "PUT"};
  auto h = NewRESTHandler<Fix>(o, Logging("rest refused", "GNSSData"));
  ASSERT_TRUE(h.ok());
  // The rate is process-wide, so the test compares against its value before the call rather than
  // against zero.
  auto rate = chainmonitoring::Get()->Rate("restrefusedSender_GNSSData", "send_nok");
  uint64_t before = rate->GetValue();
  // A 500 answer yields an error matching ErrSend and adds exactly one to send_nok.
  util::Error err = (*h)->Handle(Fix{1}, {});
  EXPECT_TRUE(util::Is(err, ErrSend));
  EXPECT_EQ(rate->GetValue(), before + 1);
}

TEST(RESTHandlerTest, TransportNeedsADeduplicator) {
  RESTOptions o{.handler_options = configs::HandlerOptions{},
                .client = std::make_shared<itclient::HTTPClient>(1s),
                .url = itclient::ParseRequestURI("http://127.0.0.1:1/x").value(),
                .method = "PUT"};
  // LoggingOptions carrying only a name has no deduplicator, and the factory refuses it.
  EXPECT_FALSE((NewRESTHandler<Fix>(o, LoggingOptions{.name = "r"}).ok()));
}

}  // namespace
}  // namespace quarion::sender
