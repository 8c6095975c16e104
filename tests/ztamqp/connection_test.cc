// The AMQP connection against the test broker (a child process on a loopback port): logins,
// what a subscriber receives, broker outcomes, the failure limit, reconnection after the broker
// goes away, Receive/Accept and Close.
#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "broker_process.h"
#include "log_capture.h"
#include "proto/json.h"
#include "quarion/train/gnss.pb.h"
#include "quarion/train/nearstop.pb.h"
#include "util/wait_group.h"
#include "ztamqp/amqp_connection.h"
#include "ztamqp/errors.h"
#include "ztamqp/message_builder.h"

namespace quarion::ztamqp {
namespace {

using namespace std::chrono_literals;
using testpeers::BrokerOptions;
using testpeers::BrokerProcess;
using testpeers::Subscriber;
using testing_support::LogCapture;
namespace train = orv::quarion::train;

constexpr char kGnssAddress[] = "pubsub/huva/onrsu/orv/gnss/basic";
constexpr char kUser[] = "quarion";
constexpr char kSecret[] = "s3cr3t-p@ss:w/rd";

train::Nearstop SampleNearstop() {
  train::Nearstop n;
  n.mutable_timestamp()->set_seconds(1718368519);
  n.set_stopped(orv::common::TRUE);
  n.set_source("DIO2");
  return n;
}

BrokerOptions Mode(const char* mode) {
  BrokerOptions options;
  options.mode = mode;
  return options;
}

Message Build(const std::string& address, const google::protobuf::Message& payload) {
  auto m = NewMessageBuilder()
               .WithTo(address)
               .WithSubject("nearstop.v1")
               .WithCreationTimestamp(util::SystemClock().Now())
               .WithPriority(4)
               .WithPayload(payload)
               .WithTTL(120s)
               .Build();
  EXPECT_TRUE(m.ok());
  return *m;
}

class AMQPConnectionTest : public testing::Test {
 protected:
  void StartBroker(BrokerOptions options = {}) {
    options.user = kUser;
    options.password = kSecret;
    broker_ = BrokerProcess::Start(options);
    ASSERT_NE(broker_, nullptr);
  }

  Config BaseConfig() {
    Config c;
    c.url = broker_->url();
    c.authentication = "SASL";
    c.identifier = "orvqlx-quarion-test";
    return c;
  }

  void Open(const Config& config) {
    ASSERT_FALSE(Validate(config)) << Validate(config).Text();
    auto conn = NewAMQPConnection(cancel_.get_token(), tasks_, config);
    ASSERT_TRUE(conn.ok()) << conn.error().Text();
    conn_ = *conn;
  }

  util::Error SendSample(const std::string& address = "orv/test") {
    return conn_->Send(std::stop_token(), address, Build(address, SampleNearstop()));
  }

  void TearDown() override {
    cancel_.request_stop();
    EXPECT_TRUE(tasks_.WaitFor(10s)) << "the reconnection task did not end";
    if (conn_) conn_->Close();
    conn_.reset();
    broker_.reset();
  }

  LogCapture logs_;
  std::stop_source cancel_;
  util::WaitGroup tasks_;
  std::unique_ptr<BrokerProcess> broker_;
  std::shared_ptr<Connection> conn_;
};

struct LoginCase {
  const char* name;
  const char* authentication;
  const char* credential;
  const char* secret;
  const char* broker_login;  // expected broker line fragment; "" when no SASL exchange happens
  bool connects;
};

void PrintTo(const LoginCase& c, std::ostream* os) { *os << c.name; }

class LoginTest : public AMQPConnectionTest, public testing::WithParamInterface<LoginCase> {};

TEST_P(LoginTest, LogsInAsConfigured) {
  const LoginCase& c = GetParam();
  StartBroker();
  Config config = BaseConfig();
  config.authentication = c.authentication;
  config.credential = c.credential;
  config.secret = c.secret;
  Open(config);

  util::Error err = SendSample();
  if (c.connects) {
    EXPECT_FALSE(err) << err.Text();
    EXPECT_TRUE(logs_.WaitFor("session established", 1s));
  } else {
    EXPECT_TRUE(util::Is(err, kErrNoConnection)) << err.Text();
    auto failed = logs_.WaitFor("failed to connect to AMQP endpoint", 1s);
    ASSERT_TRUE(failed);
    EXPECT_EQ(logs_.Record(*failed).value("endpoint", ""), broker_->url());
    EXPECT_EQ(logs_.Record(*failed).value("package", ""), "ztamqp");
  }
  if (std::string(c.broker_login).empty()) {
    EXPECT_FALSE(broker_->WaitForLine("login", {}, 100ms));
  } else {
    EXPECT_TRUE(broker_->WaitForLine("login", {c.broker_login}, 2s)) << c.broker_login;
  }
  // The secret never reaches a log record.
  if (!std::string(c.secret).empty()) {
    EXPECT_EQ(logs_.AllText().find(c.secret), std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(
    AMQPLogins, LoginTest,
    testing::Values(
        LoginCase{"SaslPlain", "SASL", kUser, kSecret, "mechanism=PLAIN user=quarion result=ok",
                  true},
        LoginCase{"SaslPlainWrongPassword", "SASL", kUser, "wrong-secret",
                  "mechanism=PLAIN user=quarion result=failed", false},
        LoginCase{"SaslEmptyCredentialIsAnonymous", "SASL", "", "",
                  "mechanism=ANONYMOUS user=anonymous result=ok", true},
        LoginCase{"SaslCredentialAnonymousIsAnonymous", "SASL", "anonymous", "ignored-secret",
                  "mechanism=ANONYMOUS", true},
        LoginCase{"SaslUpperCaseAnonymousIsPlain", "SASL", "ANONYMOUS", "upper-anon-secret",
                  "mechanism=PLAIN user=ANONYMOUS result=failed", false},
        LoginCase{"AzureSBUsesPlainFromCredentialAndSecret", "AZURESB", kUser, kSecret,
                  "mechanism=PLAIN user=quarion result=ok", true},
        LoginCase{"AnonymousAuthenticationMeansNoSasl", "ANONYMOUS", "", "", "", true},
        LoginCase{"EmptyAuthenticationMeansNoSasl", "", kUser, kSecret, "", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AMQPConnectionTest, SendReachesSubscriberWithAllFields) {
  StartBroker();
  Open(BaseConfig());
  auto subscriber = Subscriber::Start(broker_->url(), kGnssAddress);
  ASSERT_NE(subscriber, nullptr);

  train::BasicGNSS gnss;
  gnss.mutable_timestamp()->set_seconds(1718368519);
  gnss.mutable_timestamp()->set_nanos(250000000);
  gnss.mutable_position()->set_latitude(52.0907);
  gnss.mutable_position()->set_longitude(5.1214);
  gnss.mutable_position()->set_type(train::Position::CENTER);
  gnss.mutable_heading()->set_heading(181.5f);
  gnss.mutable_heading()->set_reliable(true);
  const util::TimePoint created(std::chrono::milliseconds(1718368519321));
  auto message = NewMessageBuilder()
                     .WithTo(kGnssAddress)
                     .WithSubject("gnss.v1")
                     .WithCreationTimestamp(created)
                     .WithPriority(4)
                     .WithPayload(gnss)
                     .WithTTL(30s)
                     .Build();
  ASSERT_TRUE(message.ok());
  util::Error err = conn_->Send(std::stop_token(), kGnssAddress, *message);
  ASSERT_FALSE(err) << err.Text();

  auto got = subscriber->Next(5s);
  ASSERT_TRUE(got) << testing::PrintToString(broker_->Lines());
  EXPECT_EQ(got->to(), kGnssAddress);
  EXPECT_EQ(got->subject(), "gnss.v1");
  EXPECT_EQ(got->content_type(), "application/json; proto=orv.quarion.train.BasicGNSS");
  EXPECT_EQ(got->ttl().milliseconds(), 30000);
  EXPECT_EQ(got->priority(), 4);
  EXPECT_EQ(got->creation_time().milliseconds(), 1718368519321);
  std::string body = proton::get<std::string>(got->body());
  EXPECT_EQ(nlohmann::json::parse(body), nlohmann::json::parse(*proto::ToJson(gnss)));
  train::BasicGNSS parsed;
  ASSERT_TRUE(google::protobuf::util::JsonStringToMessage(body, &parsed).ok());
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(parsed, gnss));

  // The sender's attach to a pubsub address carries the capability "topic".
  EXPECT_TRUE(broker_->WaitForLine("attach role=receiver",
                                   {std::string("address=") + kGnssAddress, "capabilities=topic"},
                                   1s));
  EXPECT_TRUE(broker_->WaitForLine("message", {"subject=gnss.v1", "ttl=30000", "priority=4"}, 1s));
}

TEST_F(AMQPConnectionTest, OnlyPubsubAddressesGetTheTopicCapability) {
  StartBroker();
  Open(BaseConfig());
  ASSERT_FALSE(SendSample("Pubsub/upper/case"));
  ASSERT_FALSE(SendSample("orv/queue"));
  auto upper = broker_->WaitForLine("attach role=receiver", {"address=Pubsub/upper/case"}, 1s);
  ASSERT_TRUE(upper);
  EXPECT_NE(upper->find("capabilities="), std::string::npos);
  EXPECT_EQ(upper->substr(upper->find("capabilities=")), "capabilities=");
  auto queue = broker_->WaitForLine("attach role=receiver", {"address=orv/queue"}, 1s);
  ASSERT_TRUE(queue);
  EXPECT_EQ(queue->substr(queue->find("capabilities=")), "capabilities=");
  // One link per address, reused.
  ASSERT_FALSE(SendSample("orv/queue"));
  EXPECT_TRUE(broker_->WaitForLine("message", {"address=orv/queue"}, 1s));
  int attaches = 0;
  for (const auto& l : broker_->Lines()) attaches += l.find("attach role=receiver address=orv/queue") == 0;
  EXPECT_EQ(attaches, 1);
}

struct OutcomeCase {
  const char* name;
  const char* mode;
  const char* want_cause;  // a fragment of the error text after the sentinel; nullptr: sent
};

void PrintTo(const OutcomeCase& c, std::ostream* os) { *os << c.name; }

class OutcomeTest : public AMQPConnectionTest, public testing::WithParamInterface<OutcomeCase> {};

// The broker's outcome decides: accepted, released and modified deliveries are sent; a rejected
// one and one without an answer are send failures.
TEST_P(OutcomeTest, OutcomeDecidesWhetherTheMessageWasSent) {
  const OutcomeCase& c = GetParam();
  StartBroker();
  Config config = BaseConfig();
  config.send_timeout = 300ms;
  Open(config);
  ASSERT_FALSE(SendSample());  // the link exists and works

  broker_->Control(std::string("mode ") + c.mode);
  ASSERT_TRUE(broker_->WaitForLine("mode", {c.mode}, 2s));
  util::Error err = SendSample();
  EXPECT_TRUE(broker_->WaitForLine("message", {std::string("outcome=") + c.mode}, 1s));
  if (c.want_cause == nullptr) {
    EXPECT_FALSE(err) << err.Text();
  } else {
    ASSERT_TRUE(err);
    EXPECT_TRUE(util::Is(err, kErrSend));
    EXPECT_EQ(err.Text().rfind(std::string(kErrSend.Text()) + ": ", 0), 0u) << err.Text();
    EXPECT_NE(err.Text().find(c.want_cause), std::string::npos) << err.Text();
  }

  // Either way the connection stays up.
  broker_->Control("mode accept");
  ASSERT_TRUE(broker_->WaitForLine("mode", {"accept"}, 2s));
  EXPECT_FALSE(SendSample());
}

INSTANTIATE_TEST_SUITE_P(
    AMQPOutcomes, OutcomeTest,
    testing::Values(OutcomeCase{"Released", "release", nullptr},
                    OutcomeCase{"Modified", "modify", nullptr},
                    OutcomeCase{"Rejected", "reject", "message rejected by the broker"},
                    OutcomeCase{"StalledTimesOut", "stall", "context deadline exceeded"}),
    [](const auto& info) { return std::string(info.param.name); });

struct LimitCase {
  const char* name;
  int64_t configured;
  int limit;
};

void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }

class FailureLimitTest : public AMQPConnectionTest, public testing::WithParamInterface<LimitCase> {};

TEST_P(FailureLimitTest, LimitMarksDownAndTaskReconnects) {
  const LimitCase& c = GetParam();
  StartBroker(Mode("reject"));
  Config config = BaseConfig();
  config.max_failures_until_reconnect = c.configured;
  Open(config);
  ASSERT_TRUE(logs_.WaitFor("session established", 1s));
  const std::string limit_text = "failed to send amqp message " + std::to_string(c.limit) +
                                 " times: session and client closed";

  for (int i = 0; i < c.limit - 1; ++i) EXPECT_TRUE(util::Is(SendSample(), kErrSend));
  EXPECT_FALSE(logs_.WaitFor(limit_text, 0ms));
  EXPECT_FALSE(SendSample().SameAs(kErrNoConnection));  // still up before the limit
  auto limit = logs_.WaitFor(limit_text, 1s);
  ASSERT_TRUE(limit);
  EXPECT_EQ(logs_.Record(*limit).value("level", ""), "error");
  util::Error err = SendSample();
  EXPECT_TRUE(err.SameAs(kErrNoConnection)) << err.Text();  // returned unwrapped

  broker_->Control("mode accept");
  auto reconnected = logs_.WaitFor("session re-established", 3s, *limit);
  ASSERT_TRUE(reconnected);
  EXPECT_FALSE(SendSample());
  // The reconnection closed the old link in order: the broker answered, nothing went wrong.
  EXPECT_TRUE(broker_->WaitForLine("detach", {"role=receiver", "address=orv/test"}, 1s));
  for (const auto& r : logs_.Records(*limit + 1)) {
    EXPECT_NE(r.value("level", ""), "error") << r.dump();
  }
}

INSTANTIATE_TEST_SUITE_P(AMQPFailureLimits, FailureLimitTest,
                         testing::Values(LimitCase{"Configured3", 3, 3},
                                         LimitCase{"ZeroKeeps10", 0, 10},
                                         LimitCase{"NegativeKeeps10", -2, 10}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(AMQPConnectionTest, BrokerRestartIsNoticedAndReconnectedWithBackoff) {
  StartBroker();
  Open(BaseConfig());
  ASSERT_FALSE(SendSample());
  int port = broker_->port();

  broker_->Kill();
  // Noticed from the transport error, without any failed send.
  auto lost = logs_.WaitFor("amqp connection lost", 3s);
  ASSERT_TRUE(lost);
  EXPECT_TRUE(SendSample().SameAs(kErrNoConnection));

  auto first = logs_.WaitFor("failed to connect to AMQP endpoint retrying in 1000ms", 3s, *lost);
  ASSERT_TRUE(first);
  auto second = logs_.WaitFor("failed to connect to AMQP endpoint retrying in 2000ms", 3s, *first);
  ASSERT_TRUE(second);
  auto third = logs_.WaitFor("failed to connect to AMQP endpoint retrying in 5000ms", 4s, *second);
  ASSERT_TRUE(third);
  EXPECT_EQ(logs_.Record(*third).value("endpoint", ""), "amqp://127.0.0.1:" + std::to_string(port));

  BrokerOptions same_port;
  same_port.port = port;
  StartBroker(same_port);
  ASSERT_TRUE(logs_.WaitFor("session re-established", 8s, *third));
  // The waits only grew: nothing between the 5000 ms failure and the reconnection.
  EXPECT_FALSE(logs_.WaitFor("failed to connect to AMQP endpoint retrying in 5000ms", 0ms, *third + 1));
  EXPECT_FALSE(SendSample());
}

TEST_F(AMQPConnectionTest, BrokerClosingTheConnectionMarksItDown) {
  StartBroker();
  Open(BaseConfig());
  ASSERT_FALSE(SendSample());
  broker_->Control("drop");
  auto lost = logs_.WaitFor("amqp connection lost", 3s);
  ASSERT_TRUE(lost);
  ASSERT_TRUE(logs_.WaitFor("session re-established", 3s, *lost));
  EXPECT_FALSE(SendSample());
}

TEST_F(AMQPConnectionTest, FirstConnectFailureStillReturnsConnection) {
  StartBroker();
  int port = broker_->port();
  broker_->Kill();
  Config config = BaseConfig();
  Open(config);
  ASSERT_TRUE(logs_.WaitFor("failed to connect to AMQP endpoint", 1s));
  EXPECT_TRUE(SendSample().SameAs(kErrNoConnection));

  BrokerOptions same_port;
  same_port.port = port;
  StartBroker(same_port);
  ASSERT_TRUE(logs_.WaitFor("session re-established", 5s));
  EXPECT_FALSE(SendSample());
}

TEST_F(AMQPConnectionTest, ReceiveAndAccept) {
  StartBroker();
  Config config = BaseConfig();
  config.receive_timeout = 300ms;
  Open(config);

  // Nothing there yet: the receive times out, which also attaches the receiver.
  auto nothing = conn_->Receive(std::stop_token(), "r1", "orv/inbox");
  ASSERT_FALSE(nothing.ok());
  EXPECT_TRUE(util::Is(nothing.error(), kErrReceive));
  ASSERT_TRUE(broker_->WaitForLine("attach role=sender", {"address=orv/inbox"}, 1s));

  ASSERT_FALSE(SendSample("orv/inbox"));
  auto got = conn_->Receive(std::stop_token(), "r1", "orv/inbox");
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(got->message.subject(), "nearstop.v1");
  EXPECT_FALSE(conn_->AcceptMessage(std::stop_token(), "r1", *got));
  EXPECT_TRUE(conn_->AcceptMessage(std::stop_token(), "r2", *got).SameAs(kErrReceiverNotFound));
  util::Error twice = conn_->AcceptMessage(std::stop_token(), "r1", *got);
  EXPECT_TRUE(util::Is(twice, kErrNotAccepted));
}

TEST_F(AMQPConnectionTest, CloseDuringSend) {
  StartBroker(Mode("stall"));
  Config config = BaseConfig();
  config.send_timeout = 1s;
  Open(config);
  ASSERT_FALSE(logs_.WaitFor("failed to connect to AMQP endpoint", 0ms));

  auto sending = std::async(std::launch::async, [this] { return SendSample(); });
  ASSERT_TRUE(broker_->WaitForLine("message", {"outcome=stall"}, 2s));
  conn_->Close();  // waits for the send in flight
  util::Error err = sending.get();
  EXPECT_TRUE(util::Is(err, kErrSend)) << err.Text();

  EXPECT_TRUE(SendSample().SameAs(kErrDestroyed));
  EXPECT_TRUE(conn_->Receive(std::stop_token(), "r", "a").error().SameAs(kErrDestroyed));
  conn_->Close();  // a second Close does nothing more
  // The reconnection task ends after Close even without the cancellation signal.
  EXPECT_TRUE(tasks_.WaitFor(2s));
  EXPECT_TRUE(logs_.WaitFor("closing amqp reconnection loop - instance destroyed", 1s));
}

// Closing with a live broker, as at shutdown: every link is detached and the broker answers, so
// nothing is logged at error level.
TEST_F(AMQPConnectionTest, OrderlyCloseIsNoError) {
  StartBroker();
  Config config = BaseConfig();
  config.receive_timeout = 100ms;
  Open(config);
  ASSERT_FALSE(SendSample("orv/queue"));
  ASSERT_FALSE(SendSample(kGnssAddress));
  EXPECT_FALSE(conn_->Receive(std::stop_token(), "r1", "orv/inbox").ok());  // attaches a receiver
  ASSERT_TRUE(broker_->WaitForLine("attach role=sender", {"address=orv/inbox"}, 1s));

  cancel_.request_stop();
  ASSERT_TRUE(tasks_.WaitFor(2s));
  conn_->Close();
  EXPECT_TRUE(broker_->WaitForLine("detach", {"role=receiver", "address=orv/queue"}, 1s));
  EXPECT_TRUE(broker_->WaitForLine("detach", {"role=receiver", std::string("address=") + kGnssAddress}, 1s));
  EXPECT_TRUE(broker_->WaitForLine("detach", {"role=sender", "address=orv/inbox"}, 1s));
  for (const auto& r : logs_.Records()) EXPECT_NE(r.value("level", ""), "error") << r.dump();
}

// A broker that stops answering (SIGSTOP) holds Close up for a few seconds at most, however many
// links there are and however long a send may wait: the send in flight gives up, and what the
// broker does not answer is not waited for again.
TEST_F(AMQPConnectionTest, CloseWithAStalledBrokerIsBounded) {
  StartBroker();
  Config config = BaseConfig();
  config.send_timeout = 20s;
  Open(config);
  const std::vector<std::string> addresses = {"orv/a", "orv/b", "orv/c", "orv/d"};
  for (const auto& a : addresses) ASSERT_FALSE(SendSample(a));

  broker_->Pause();
  auto sending = std::async(std::launch::async, [this] { return SendSample("orv/a"); });
  std::this_thread::sleep_for(200ms);  // let the send reach the broker's silence
  auto start = std::chrono::steady_clock::now();
  conn_->Close();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
  util::Error err = sending.get();
  EXPECT_TRUE(util::Is(err, kErrSend)) << err.Text();
  // Unanswered closes are failures, and say so.
  auto failed = logs_.WaitFor("failed to close sender", 0ms);
  ASSERT_TRUE(failed);
  EXPECT_EQ(logs_.Record(*failed).value("level", ""), "error");
  broker_->Resume();
}

TEST_F(AMQPConnectionTest, CancellationEndsReconnectionTask) {
  StartBroker();
  Open(BaseConfig());
  cancel_.request_stop();
  EXPECT_TRUE(tasks_.WaitFor(2s));
  EXPECT_TRUE(logs_.WaitFor("closing amqp reconnection loop", 1s));
  EXPECT_FALSE(SendSample());  // the connection itself stays usable until Close
}

TEST(AMQPConnectionSetupTest, SilentPeerMakesTheDialTimeOut) {
  // A loopback listener that never answers: the TCP handshake completes in the kernel, the AMQP
  // one never does.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 4), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);

  LogCapture logs;
  std::stop_source cancel;
  util::WaitGroup tasks;
  Config config;
  config.url = "amqp://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  auto conn = NewAMQPConnection(cancel.get_token(), tasks, config);
  ASSERT_TRUE(conn.ok());
  auto dial = logs.WaitFor("failed dialing AMQP server", 0ms);
  ASSERT_TRUE(dial);
  EXPECT_NE(logs.Record(*dial).value("error", "").find("context deadline exceeded"),
            std::string::npos);
  EXPECT_TRUE((*conn)->Send(std::stop_token(), "a", Message()).SameAs(kErrNoConnection));
  cancel.request_stop();
  EXPECT_TRUE(tasks.WaitFor(10s));
  (*conn)->Close();
  close(fd);
}

TEST(AMQPConnectionSetupTest, AzureSBWithUnparseableURLFails) {
  LogCapture logs;
  std::stop_source cancel;
  util::WaitGroup tasks;
  Config config;
  config.url = "amqps://user:hidden@ns.example.net:56x1";
  config.authentication = "AZURESB";
  config.credential = "user";
  config.secret = "hidden";
  auto conn = NewAMQPConnection(cancel.get_token(), tasks, config);
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(conn.error().Text(), "azuresb configuration failed");
  EXPECT_TRUE(logs.WaitFor("failed to parse AMQP url amqps://ns.example.net:56x1", 0ms));
  EXPECT_EQ(logs.AllText().find("hidden"), std::string::npos);
  EXPECT_EQ(tasks.Count(), 0);
}

}  // namespace
}  // namespace quarion::ztamqp
