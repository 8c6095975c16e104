/*
 * Tests the AMQP handler through a fake connection that records every send attempt in order and
 * can be told to fail one address. The tests cover the order of the option checks, the fields of
 * the sent message, the TTL default, and what happens on a transport failure versus a payload that
 * cannot be built. The outcomes are read from the process-wide chain monitoring rates, compared
 * before and after each call.
 */
#include "sender/amqp_handler.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "chainmonitoring/chain_monitoring.h"
#include "logging/capture.h"
#include "quarion/train/nearstop.pb.h"
#include "sender/errors.h"

namespace quarion::sender {
namespace {

using namespace std::chrono_literals;
using logging::Level;
using logging::testing::CaptureLog;

// Records what is sent, in order; fails the sends to one address on request.
class FakeConnection : public ztamqp::Connection {
 public:
  util::Error AcceptMessage(std::stop_token, const std::string&, const ztamqp::ReceivedMessage&) override {
    return {};
  }
  void Close() override {}
  util::Result<ztamqp::ReceivedMessage> Receive(std::stop_token, const std::string&, const std::string&) override {
    return util::Error::New("not offered by the fake");
  }
  // Every attempt is recorded before the failure check, so Attempts also lists failed addresses
  // while Sent holds only delivered messages. The mutex lets tests read both lists while a handler
  // sends.
  util::Error Send(std::stop_token, const std::string& address, const ztamqp::Message& message) override {
    std::lock_guard lock(mu_);
    attempts_.push_back(address);
    if (address == fail_address_) return util::Error::New("failed to send amqp message on address " + address);
    sent_.push_back(message);
    return {};
  }
  // Passing an empty string turns failing off, because validation rejects any empty destination,
  // so no real send ever uses that address.
  void FailAddress(std::string a) {
    std::lock_guard lock(mu_);
    fail_address_ = std::move(a);
  }
  std::vector<std::string> Attempts() {
    std::lock_guard lock(mu_);
    return attempts_;
  }
  std::vector<ztamqp::Message> Sent() {
    std::lock_guard lock(mu_);
    return sent_;
  }

 private:
  std::mutex mu_;
  std::string fail_address_;
  std::vector<std::string> attempts_;
  std::vector<ztamqp::Message> sent_;
};

struct Stop {
  bool stopped = false;
  std::string String() const { return stopped ? "{stopped:true}" : "{stopped:false}"; }
};

// Ignores the destination and maps the bool to TRUE or FALSE, never UNSPECIFIED. stopped therefore
// always appears in the JSON body.
std::unique_ptr<google::protobuf::Message> ToProto(const std::string&, const Stop& s) {
  auto m = std::make_unique<orv::quarion::train::Nearstop>();
  m->set_stopped(s.stopped ? orv::common::TRUE : orv::common::FALSE);
  return m;
}

// The chain monitoring registry is shared across the whole test binary, so tests compare values
// before and after a call rather than absolute counts. A rate not yet created reads as 0.
uint64_t RateValue(const std::string& title, const std::string& subtitle) {
  auto rate = chainmonitoring::Get()->Rate(title, subtitle);
  return rate ? rate->GetValue() : 0;
}

// Valid apart from the connection and destinations passed in.
AMQPOptions Options(std::shared_ptr<ztamqp::Connection> c, std::vector<std::string> destinations) {
  return AMQPOptions{.handler_options = configs::HandlerOptions{},
                     .connection = std::move(c),
                     .destinations = std::move(destinations),
                     .subject = "nearstop.v1"};
}

// Each case is valid up to the one field it breaks, so the expected text shows which check runs
// first. The constructor must report the same text as Validate.
TEST(AMQPHandlerTest, OptionChecksInOrder) {
  auto c = std::make_shared<FakeConnection>();
  struct Case {
    std::string name;
    AMQPOptions options;
    std::string want;
  };
  std::vector<Case> cases = {
      {"no handler options", AMQPOptions{}, "handler options cannot be nil"},
      {"no connection", Options(nullptr, {"a"}), "connection cannot be nil"},
      {"no destinations", Options(c, {}), "topics cannot be empty"},
      {"second destination empty", Options(c, {"a", ""}), "topic cannot be empty"},
      {"no subject", AMQPOptions{.handler_options = configs::HandlerOptions{}, .connection = c, .destinations = {"a"}},
       "subject cannot be empty"},
      {"valid", Options(c, {"a"}), ""},
  };
  for (auto& c : cases) {
    EXPECT_EQ(c.options.Validate().Text(), c.want) << c.name;
    EXPECT_EQ(NewAMQPHandler<Stop>(c.options, LoggingOptions{.name = "x"}, ToProto).error().Text(), c.want) << c.name;
  }
  // With valid options, the conversion function is the check that remains. It is made only after
  // the options pass.
  EXPECT_EQ(NewAMQPHandler<Stop>(Options(c, {"a"}), LoggingOptions{.name = "x"}, AMQPConversionFunction<Stop>())
                .error()
                .Text(),
            "conversion function cannot be nil");
}

TEST(AMQPHandlerTest, MessageFormAndTimeToLive) {
  // 1700000000123 ms since the epoch must come back unchanged as the creation time in
  // milliseconds.
  const util::TimePoint ts = util::TimePoint{} + std::chrono::milliseconds(1700000000123);
  // Runs once without a TTL and once with 24h. The message TTL must be the 120000 ms default in
  // the first case and 86400000 ms in the second.
  for (std::optional<util::Duration> ttl : {std::optional<util::Duration>(), std::optional<util::Duration>(24h)}) {
    auto c = std::make_shared<FakeConnection>();
    AMQPOptions o = Options(c, {"pubsub/huva/onrsu/orv/dorvi1/nearstop"});
    o.ttl = ttl;
    auto h = NewAMQPHandler<Stop>(o, LoggingOptions{.name = "AMQP Nearstop"}, ToProto);
    ASSERT_TRUE(h.ok());
    ASSERT_FALSE((*h)->Handle(Stop{true}, ts));
    auto sent = c->Sent();
    ASSERT_EQ(sent.size(), 1u);
    const ztamqp::Message& m = sent[0];
    EXPECT_EQ(m.to(), "pubsub/huva/onrsu/orv/dorvi1/nearstop");
    EXPECT_EQ(m.subject(), "nearstop.v1");
    EXPECT_EQ(m.priority(), 4);
    EXPECT_EQ(m.creation_time().milliseconds(), 1700000000123);
    EXPECT_EQ(m.ttl().milliseconds(), ttl ? 86400000 : 120000);
    EXPECT_EQ(m.content_type(), "application/json; proto=orv.quarion.train.Nearstop");
    // The body is the JSON of the proto, and it holds only stopped because ToProto sets no
    // timestamp or source.
    EXPECT_EQ(nlohmann::json::parse(proton::get<std::string>(m.body())), nlohmann::json::parse(R"({"stopped":"TRUE"})"));
  }
}

TEST(AMQPHandlerTest, FailedSendStopsBeforeTheNextAddressAndCountsInChainMonitoring) {
  CaptureLog log(Level::kError);
  auto c = std::make_shared<FakeConnection>();
  c->FailAddress("A");
  auto h = NewAMQPHandler<Stop>(Options(c, {"A", "B"}), LoggingOptions{.name = "AMQP Basic GNSS"}, ToProto);
  ASSERT_TRUE(h.ok());
  // The rate title is the logging name with its spaces removed and Sender appended.
  EXPECT_EQ((*h)->rate_title(), "AMQPBasicGNSSSender");
  uint64_t before = RateValue("AMQPBasicGNSSSender", "send_nok");
  // Address A fails, so the handler returns at once and B is never tried. The error is a send
  // failure whose text starts with the send prefix.
  util::Error err = (*h)->Handle(Stop{}, {});
  EXPECT_TRUE(util::Is(err, ErrSend));
  EXPECT_EQ(err.Text().rfind("error while sending", 0), 0u);
  EXPECT_EQ(c->Attempts(), std::vector<std::string>{"A"});
  EXPECT_EQ(RateValue("AMQPBasicGNSSSender", "send_nok"), before + 1);

  c->FailAddress("");
  uint64_t ok_before = RateValue("AMQPBasicGNSSSender", "send_ok");
  // Once failing is off, one Handle sends to both destinations yet raises send_ok by just one. The
  // attempts list grows from A to A, A, B.
  EXPECT_FALSE((*h)->Handle(Stop{}, {}));
  EXPECT_EQ(c->Attempts(), (std::vector<std::string>{"A", "A", "B"}));
  EXPECT_EQ(RateValue("AMQPBasicGNSSSender", "send_ok"), ok_before + 1);
}

// A conversion that yields no message is a payload problem, not a transport one. Nothing is sent,
// the error is not ErrSend, nonsend_nok rises, and no success line is logged.
TEST(AMQPHandlerTest, MessageThatCannotBeBuiltIsANonSendFailure) {
  CaptureLog log(Level::kDebug);
  auto c = std::make_shared<FakeConnection>();
  auto h = NewAMQPHandler<Stop>(Options(c, {"A"}), LoggingOptions{.name = "AMQP Null"},
                                [](const std::string&, const Stop&) { return std::unique_ptr<google::protobuf::Message>(); });
  uint64_t before = RateValue("AMQPNullSender", "nonsend_nok");
  util::Error err = (*h)->Handle(Stop{}, {});
  EXPECT_EQ(err.Text(), "missing payload");
  EXPECT_FALSE(util::Is(err, ErrSend));
  EXPECT_TRUE(c->Attempts().empty());
  EXPECT_EQ(RateValue("AMQPNullSender", "nonsend_nok"), before + 1);
  for (auto& r : log.Json()) EXPECT_NE(r["message"], "Message sent successfully");
}

}  // namespace
}  // namespace quarion::sender
