// Starts the service binary with a clean environment and checks what a user sees: exit status,
// the start-up records in order, and an orderly shutdown on SIGTERM.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <proton/message.hpp>
#include <proton/value.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "peers/amqp_broker/broker_process.h"
#include "peers/ccu/fake_ccu.h"
#include "peers/ccu/nmea_drive.h"
#include "peers/ems_server/ems_test_server.h"
#include "testing/free_port.h"
#include "testing/own_loopback.h"
#include "testing/program.h"
#include "testing/raw_conn.h"

namespace {

using namespace std::chrono_literals;
using quarion::testing::FirstOwnLoopbackAddress;
using quarion::testing::FreePort;
using quarion::testing::Process;
using quarion::testing::RawConn;
using quarion::testing::ReadFile;
using quarion::testing::StartProgram;
using quarion::testing::WaitExit;
using quarion::testing::WaitForText;

// Starts the service with exactly `env` (plus PATH) and `args`; stderr goes to a file.
Process Start(const std::vector<std::string>& env, const std::vector<std::string>& args) {
  return StartProgram(QUARION_BINARY, env, args, false);
}

std::vector<nlohmann::json> JsonLines(const std::string& text) {
  std::vector<nlohmann::json> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << "not one JSON object per line: " << line;
    out.push_back(j);
  }
  return out;
}

std::vector<std::string> BaseEnv() {
  std::string spool = std::filesystem::temp_directory_path().string();
  return {"HUVA_RSU_TYPE=kvo",
          "HUVA_RSU_NR=2401",
          "LOG_JSON=true",
          "DISABLE_CCUCLIENT=true",
          "METRICS_SPOOLDIRECTORY=" + spool,
          "QUARION__API__PORT=" + std::to_string(FreePort()),
          "QUARION__API__HOST=127.0.0.1"};
}

TEST(BlackboxTest, FatalStartErrors) {
  struct Case {
    std::vector<std::string> env;
    std::vector<std::string> args;
    int status;
    const char* text;
  };
  const Case cases[] = {
      {{"HUVA_RSU_NR=1"}, {}, 1, "no HUVA_RSU_TYPE defined"},
      {{"HUVA_RSU_TYPE=kvo"}, {}, 1, "No HUVA_RSU_NR defined"},
      {{"HUVA_RSU_TYPE=kvo", "HUVA_RSU_NR="},
       {},
       1,
       "HUVA_RSU_NR environment variable is not set. Cannot start any client."},
      {{"HUVA_RSU_TYPE=kvo", "HUVA_RSU_NR=1", "HUVA_RSU_DIO2=maybe"},
       {},
       1,
       "Found wrong value for HUVA_RSU_DIO2. Expected YES, NO, TRUE, FALSE"},
      {{"HUVA_RSU_TYPE=kvo", "HUVA_RSU_NR=1", "QUARION__STREAMS__GNSS__INTERVAL=soon"},
       {},
       1,
       "Cannot load configuration."},
      // A port that does not fit 16 bits is refused, not wrapped to another port.
      {{"HUVA_RSU_TYPE=kvo", "HUVA_RSU_NR=1", "QUARION__API__PORT=70000"},
       {},
       1,
       "is not a port (1-65535)"},
      {{"HUVA_RSU_TYPE=kvo", "HUVA_RSU_NR=1", "QUARION__API__PORT=0"}, {}, 1, "Cannot load configuration."},
      {{"HUVA_RSU_TYPE=kvo", "HUVA_RSU_NR=1"}, {"-x"}, 2, "flag provided but not defined: -x"},
      {{"HUVA_RSU_TYPE=kvo", "HUVA_RSU_NR=1"}, {"-h"}, 0, "Indicate we are running in PaaS"},
  };
  for (const auto& c : cases) {
    Process p = Start(c.env, c.args);
    EXPECT_EQ(WaitExit(p), c.status) << c.text;
    std::string err = ReadFile(p.stderr_path);
    EXPECT_NE(err.find(c.text), std::string::npos) << "want " << c.text << " in:\n" << err;
    std::filesystem::remove(p.stderr_path);
  }
}

TEST(BlackboxTest, StartsInOrderAndStopsOnSigterm) {
  Process p = Start(BaseEnv(), {"-p"});
  ASSERT_TRUE(WaitForText(p.stderr_path, "ORV QLX Quarion service started."));
  kill(p.pid, SIGTERM);
  EXPECT_EQ(WaitExit(p), 0);
  auto records = JsonLines(ReadFile(p.stderr_path));
  std::vector<std::string> messages;
  for (const auto& r : records) {
    messages.push_back(r.value("message", ""));
    EXPECT_TRUE(r.contains("@timestamp"));
  }
  const std::vector<std::string> in_order = {
      "Logging from debug level.", "Rolling stock type: KVO",
      "Cannot validate AMQP configuration, sending via AMQP disabled.",
      "ORV QLX Quarion service started.", "ORV QLX Quarion service shutting down."};
  size_t at = 0;
  for (const auto& m : messages) {
    if (at < in_order.size() && m == in_order[at]) ++at;
  }
  EXPECT_EQ(at, in_order.size()) << ReadFile(p.stderr_path);
  ASSERT_GE(messages.size(), 2u);
  EXPECT_EQ(messages[1].rfind("Starting ORV QLX Quarion service. Version: '", 0), 0u);
  std::filesystem::remove(p.stderr_path);
}

TEST(BlackboxTest, SecondSignalDoesNotCutShutdownShort) {
  Process p = Start(BaseEnv(), {});
  ASSERT_TRUE(WaitForText(p.stderr_path, "ORV QLX Quarion service started."));
  kill(p.pid, SIGTERM);
  kill(p.pid, SIGINT);
  EXPECT_EQ(WaitExit(p), 0);
  EXPECT_NE(ReadFile(p.stderr_path).find("ORV QLX Quarion service shutting down."),
            std::string::npos);
  std::filesystem::remove(p.stderr_path);
}

// The base environment with `overrides` ("NAME=value") in place of the same names.
std::vector<std::string> EnvWith(const std::vector<std::string>& overrides) {
  std::vector<std::string> env;
  for (const auto& e : BaseEnv()) {
    bool replaced = false;
    for (const auto& o : overrides)
      replaced = replaced || e.rfind(o.substr(0, o.find('=') + 1), 0) == 0;
    if (!replaced) env.push_back(e);
  }
  env.insert(env.end(), overrides.begin(), overrides.end());
  return env;
}

// Calls `request` until the freshly started service answers (at most about 5 s).
template <class Request>
httplib::Result UntilServing(Request request) {
  auto res = request();
  for (int i = 0; i < 100 && !res; ++i) {
    std::this_thread::sleep_for(50ms);
    res = request();
  }
  return res;
}

// A DIO2 state.
nlohmann::json DIO2State(const std::string& name, const std::string& value,
                         const std::string& time = "2023-11-10T09:50:30Z") {
  return {{"name", name}, {"source", "DIO2"}, {"stateTime", time}, {"validity", "1"}, {"value", value}};
}

// A DIO2 device's message of `states` from train `train`.
std::string DIO2Message(const std::string& train, const std::vector<nlohmann::json>& states, int seq,
                        const std::string& type = "StateDeterminations") {
  nlohmann::json j = {
      {"header",
       {{"messageCreation", "2023-11-10T09:50:31Z"},
        {"messageType", type},
        {"rollingStockNumber", train},
        {"sequenceNumber", seq}}},
      {"StateDeterminations", states},
  };
  return j.dump();
}

// A DIO2 device's message: one DIO0 state `value` of train `train`.
std::string DIO2Body(const std::string& train, const std::string& value, int seq) {
  return DIO2Message(train, {DIO2State("DIO0", value)}, seq);
}

TEST(BlackboxTest, HealthEndpointsAndSpoolFiles) {
  auto spool =
      std::filesystem::temp_directory_path() / ("quarion-bb-spool-" + std::to_string(getpid()));
  std::filesystem::create_directories(spool);
  int port = FreePort();
  Process p =
      Start(EnvWith({"QUARION__API__PORT=" + std::to_string(port),
                     "METRICS_SPOOLDIRECTORY=" + spool.string(), "METRICS_FLUSHINTERVAL=1s"}),
            {});
  ASSERT_TRUE(WaitForText(p.stderr_path, "ORV QLX Quarion service started."));

  httplib::Client client("127.0.0.1", port);
  auto infoz = UntilServing([&] { return client.Get("/infoz"); });
  ASSERT_TRUE(infoz);
  EXPECT_EQ(infoz->status, 200);
  EXPECT_EQ(infoz->get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(infoz->body, R"({"service_name":"quarion","readiness_conditions":{}})");
  for (const char* path : {"/livez", "/readyz"}) {
    auto r = client.Get(path);
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->status, 200) << path;
    EXPECT_EQ(r->body, "") << path;
  }
  // The spool files are rewritten every second.
  EXPECT_TRUE(WaitForText((spool / "quarion.txt").string(), "<<<zt_generic_metrics>>>", 10s));
  EXPECT_TRUE(WaitForText((spool / "quarion_stats.txt").string(), "<<<stats>>>\nFORMAT=MLF1", 10s));

  kill(p.pid, SIGTERM);
  EXPECT_EQ(WaitExit(p), 0);
  // Nothing but the two spool files is left behind.
  size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(spool)) {
    (void)e;
    ++files;
  }
  EXPECT_EQ(files, 2u);
  std::filesystem::remove_all(spool);
  std::filesystem::remove(p.stderr_path);
}

// The API from outside: all interfaces include IPv6, errors are answered by the router, and
// 1000 slow or idle connections do not keep /livez from answering.
TEST(BlackboxTest, ApiAnswersOnAllInterfacesDespiteSlowClients) {
  int port = FreePort();
  Process p = Start(EnvWith({"QUARION__API__PORT=" + std::to_string(port), "QUARION__API__HOST="}), {});
  ASSERT_TRUE(WaitForText(p.stderr_path, "ORV QLX Quarion service started.")) << ReadFile(p.stderr_path);
  httplib::Client v4("127.0.0.1", port);
  ASSERT_TRUE(UntilServing([&] { return v4.Get("/livez"); }));
  httplib::Client v6("::1", port);
  auto over_v6 = v6.Get("/livez");
  ASSERT_TRUE(over_v6) << "no answer on [::1]";
  EXPECT_EQ(over_v6->status, 200);

  auto post = v4.Post("/livez", "", "text/plain");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 405);
  EXPECT_EQ(post->get_header_value("Allow"), "GET");
  auto nope = v4.Post("/nope", "", "text/plain");
  ASSERT_TRUE(nope);
  EXPECT_EQ(nope->status, 404);

  std::vector<std::unique_ptr<RawConn>> slow;
  for (int i = 0; i < 1000; ++i) {
    slow.push_back(std::make_unique<RawConn>(port));
    ASSERT_TRUE(slow.back()->connected()) << i;
    if (i % 2 == 0) slow.back()->Send("GET /livez HTTP/1.1\r\nHost: a\r\n");
  }
  for (int round = 0; round < 3; ++round) {
    for (size_t i = 0; i < slow.size(); i += 2) slow[i]->TrySend("X");
    httplib::Client c("127.0.0.1", port);
    c.set_connection_timeout(1s);
    c.set_read_timeout(1s);
    auto res = c.Get("/livez");
    ASSERT_TRUE(res) << "round " << round;
    EXPECT_EQ(res->status, 200);
  }
  slow.clear();

  kill(p.pid, SIGTERM);
  EXPECT_EQ(WaitExit(p), 0);
  std::filesystem::remove(p.stderr_path);
}

// The road of a door event through the running service: a DIO2 PUT on the API, out over AMQP to
// a subscriber of the test broker.
TEST(BlackboxTest, DoorEventReachesTheAmqpSubscriber) {
  auto broker = quarion::testpeers::BrokerProcess::Start({});
  ASSERT_NE(broker, nullptr);
  const std::string address = "pubsub/huva/onrsu/orv/dorvi1/doorslocked";
  auto subscriber = quarion::testpeers::Subscriber::Start(broker->url(), address);
  ASSERT_NE(subscriber, nullptr);

  int port = FreePort();
  Process p = Start(EnvWith({"QUARION__API__PORT=" + std::to_string(port), "HUVA_RSU_DIO2=yes",
                             "AMQP_URL=" + broker->url()}),
                    {});
  ASSERT_TRUE(WaitForText(p.stderr_path, "ORV QLX Quarion service started."))
      << ReadFile(p.stderr_path);
  EXPECT_NE(
      ReadFile(p.stderr_path).find("Registering DIO2 HAL HTTP handler for StateDetermination."),
      std::string::npos);

  httplib::Client client("127.0.0.1", port);
  auto put = UntilServing([&] {
    return client.Put("/v1/statedetermination", DIO2Body("2401", "0", 1), "application/json");
  });
  ASSERT_TRUE(put);
  EXPECT_EQ(put->status, 200);
  auto msg = subscriber->Next(15s);
  ASSERT_TRUE(msg) << ReadFile(p.stderr_path);
  EXPECT_EQ(msg->subject(), "doorslocked.v1");
  EXPECT_EQ(msg->content_type(), "application/json; proto=orv.quarion.train.Doorslocked");
  auto json = nlohmann::json::parse(proton::get<std::string>(msg->body()));
  EXPECT_EQ(json["side1"]["locked"], "TRUE");

  // The header is not checked: another train's number and another message type are published.
  struct Event {
    std::string name;
    std::string body;
    const char* locked;  // the side 1 state at the subscriber
  };
  for (const Event& e : {
           Event{"another train", DIO2Body("9999", "1", 2), "FALSE"},
           Event{"another message type", DIO2Message("2401", {DIO2State("DIO0", "0")}, 3, "Heartbeat"), "TRUE"},
           // One optional sign only: "--0" is no value, so the locked state is not known.
           Event{"a double sign", DIO2Body("2401", "--0", 4), "UNSPECIFIED"},
       }) {
    auto put = client.Put("/v1/statedetermination", e.body, "application/json");
    ASSERT_TRUE(put) << e.name;
    EXPECT_EQ(put->status, 200) << e.name;
    auto event = subscriber->Next(15s);
    ASSERT_TRUE(event) << e.name;
    auto body = nlohmann::json::parse(proton::get<std::string>(event->body()));
    EXPECT_EQ(body["side1"].value("locked", "UNSPECIFIED"), e.locked) << e.name << ": " << body.dump();
  }

  // Answered, but nothing is published: an empty list, a message with an unknown state, a time
  // the service cannot hold and bad JSON.
  struct Quiet {
    std::string name;
    std::string body;
    int status;
    const char* answer;
  };
  for (const Quiet& q : {
           Quiet{"an empty list", DIO2Message("2401", {}, 5), 200, ""},
           Quiet{"an unknown state", DIO2Message("2401", {DIO2State("DIO7", "1"), DIO2State("DIO0", "1")}, 6), 200, ""},
           Quiet{"a time beyond 2262", DIO2Message("2401", {DIO2State("DIO0", "1", "4010-05-01T10:00:00Z")}, 7), 400,
                 "Cannot unmarshal request body\n"},
           Quiet{"bad JSON", "{not json", 400, "Cannot unmarshal request body\n"},
       }) {
    auto put = client.Put("/v1/statedetermination", q.body, "application/json");
    ASSERT_TRUE(put) << q.name;
    EXPECT_EQ(put->status, q.status) << q.name;
    EXPECT_EQ(put->body, q.answer) << q.name;
  }
  EXPECT_FALSE(subscriber->Next(500ms));

  kill(p.pid, SIGTERM);
  EXPECT_EQ(WaitExit(p), 0);
  std::filesystem::remove(p.stderr_path);
}

// The EMS half of the same road: the state-determination records reach the EMS server as a map
// message on the topic and a text message on the queue.
TEST(BlackboxTest, DoorEventReachesTheEmsServer) {
  quarion::testpeers::EmsTestServer ems("admin", "");
  // The EMS adapter's server port is fixed (7222).
  const std::string host =
      FirstOwnLoopbackAddress([&](const std::string& address) { return ems.Start(7222, address); });
  ASSERT_FALSE(host.empty()) << "no loopback address with port 7222 free";
  int port = FreePort();
  Process p = Start(EnvWith({"QUARION__API__PORT=" + std::to_string(port), "HUVA_RSU_DIO2=yes",
                             "IT_HOST=" + host}),
                    {});
  ASSERT_TRUE(WaitForText(p.stderr_path, "ORV QLX Quarion service started."))
      << ReadFile(p.stderr_path);
  EXPECT_NE(ReadFile(p.stderr_path).find("EMS client for " + host + " created."), std::string::npos);

  httplib::Client client("127.0.0.1", port);
  auto put = UntilServing([&] {
    return client.Put("/v1/statedetermination", DIO2Body("2401", "0", 1), "application/json");
  });
  ASSERT_TRUE(put);
  EXPECT_EQ(put->status, 200);
  // Each record goes to the topic first, then to the queue.
  std::string all;
  for (int i = 0; i < 300 && all.find("queue:") == std::string::npos; ++i) {
    std::this_thread::sleep_for(50ms);
    all.clear();
    for (const auto& l : ems.Lines()) all += l + "\n";
  }
  EXPECT_NE(all.find("topic:NL.ZT.IT.SOLVARA.STATEDETERMINATION.INBOUND.T.01"), std::string::npos)
      << all;
  EXPECT_NE(all.find("queue:vt.raw.statedetermination.01"), std::string::npos) << all;
  EXPECT_NE(all.find("2401"), std::string::npos) << all;

  kill(p.pid, SIGTERM);
  EXPECT_EQ(WaitExit(p), 0);
  ems.Stop();
  std::filesystem::remove(p.stderr_path);
}

// ---- One log stream

// On a FLIRT train without the TCMS MIB module, the SNMP library's complaints are records of the
// service's log like any other: standard error holds nothing else, in either log form.
TEST(BlackboxTest, StandardErrorHoldsOnlyTheServicesRecords) {
  // The text form: colour, the level's four letters, then the time in brackets.
  const std::regex text_record("^\x1b\\[[0-9]+m(PANI|FATA|ERRO|WARN|INFO|DEBU|TRAC)\x1b\\[0m\\[[0-9]{4}-");
  for (bool json : {true, false}) {
    SCOPED_TRACE(json ? "JSON" : "text");
    Process p = Start(EnvWith({"HUVA_RSU_TYPE=flirt", std::string("LOG_JSON=") + (json ? "true" : "false"),
                               "IM_HOST=127.0.0.1", "IT_HOST="}),
                      {});
    ASSERT_TRUE(WaitForText(p.stderr_path, "ORV QLX Quarion service started."))
        << ReadFile(p.stderr_path);
    // The TCMS client is on and gives up at once: the module is not there.
    ASSERT_TRUE(WaitForText(p.stderr_path, "Failed to load OIDs")) << ReadFile(p.stderr_path);
    kill(p.pid, SIGTERM);
    EXPECT_EQ(WaitExit(p), 0);
    std::string err = ReadFile(p.stderr_path);
    // The library did speak, through the log.
    EXPECT_NE(err.find("Cannot find module (STADLER-IM-MIB)"), std::string::npos) << err;
    std::istringstream lines(err);
    for (std::string line; std::getline(lines, line);) {
      if (json) {
        auto j = nlohmann::json::parse(line, nullptr, false);
        EXPECT_TRUE(j.is_object()) << "not a JSON record: " << line;
      } else {
        EXPECT_TRUE(std::regex_search(line, text_record)) << "not a log record: " << line;
      }
    }
    std::filesystem::remove(p.stderr_path);
  }
}

// ---- The AMQP connection at shutdown

// A DIO2 device's message with both the left doors (DIO0) and near stop (DIO2) at `value`, so
// that both state streams publish.
std::string DoorsAndNearStopBody(const std::string& value, int seq) {
  return DIO2Message("2401", {DIO2State("DIO0", value), DIO2State("DIO2", value)}, seq);
}

// The records of a running service: a last line that it is still writing is left out.
std::vector<nlohmann::json> RecordsSoFar(const Process& p) {
  std::string text = ReadFile(p.stderr_path);
  text.erase(text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1);
  return JsonLines(text);
}

// The records so far whose message is `message` and whose sender begins with "AMQP".
size_t AmqpRecords(const Process& p, const std::string& message) {
  size_t n = 0;
  for (const auto& r : RecordsSoFar(p)) {
    n += r.value("message", "") == message && r.value("sender", "").rfind("AMQP", 0) == 0;
  }
  return n;
}

// Waits until the service has logged at least `n` AMQP records with `message` (about 10 s at most).
bool WaitForAmqpRecords(const Process& p, const std::string& message, size_t n) {
  for (int i = 0; i < 500 && AmqpRecords(p, message) < n; ++i) std::this_thread::sleep_for(20ms);
  return AmqpRecords(p, message) >= n;
}

// Starts the service with DIO2 on, publishing to `broker` (and without EMS adapter), and PUTs one
// message that both state streams publish; returns once the broker has taken both, so that the
// service holds a sender link per stream. `extra` adds to the environment.
Process StartPublishing(quarion::testpeers::BrokerProcess& broker, int port,
                        const std::vector<std::string>& extra = {}) {
  std::vector<std::string> env = {"QUARION__API__PORT=" + std::to_string(port), "HUVA_RSU_DIO2=yes",
                                  "AMQP_URL=" + broker.url(), "IT_HOST="};
  env.insert(env.end(), extra.begin(), extra.end());
  Process p = Start(EnvWith(env), {});
  EXPECT_TRUE(WaitForText(p.stderr_path, "ORV QLX Quarion service started."))
      << ReadFile(p.stderr_path);
  EXPECT_TRUE(WaitForText(p.stderr_path, "\"session established\"")) << ReadFile(p.stderr_path);
  httplib::Client client("127.0.0.1", port);
  auto put = UntilServing([&] {
    return client.Put("/v1/statedetermination", DoorsAndNearStopBody("0", 1), "application/json");
  });
  EXPECT_TRUE(put && put->status == 200);
  EXPECT_TRUE(WaitForAmqpRecords(p, "Message sent successfully", 2)) << ReadFile(p.stderr_path);
  return p;
}

// SIGTERM with the broker answering: the links are closed in order and the shutdown logs nothing
// at error level.
TEST(BlackboxTest, ShutdownWithALiveBrokerLogsNoError) {
  auto broker = quarion::testpeers::BrokerProcess::Start({});
  ASSERT_NE(broker, nullptr);
  Process p = StartPublishing(*broker, FreePort());
  size_t before = RecordsSoFar(p).size();
  kill(p.pid, SIGTERM);
  EXPECT_EQ(WaitExit(p), 0);
  for (const char* address : {"address=pubsub/huva/onrsu/orv/dorvi1/doorslocked",
                              "address=pubsub/huva/onrsu/orv/dorvi1/nearstop"}) {
    EXPECT_TRUE(broker->WaitForLine("detach", {"role=receiver", address}, 1s)) << address;
  }
  auto records = JsonLines(ReadFile(p.stderr_path));
  ASSERT_GT(records.size(), before);
  for (size_t i = before; i < records.size(); ++i) {
    EXPECT_NE(records[i].value("level", ""), "error") << records[i].dump();
  }
  std::filesystem::remove(p.stderr_path);
}

// The broker stops answering (SIGSTOP) once the service has its links to it, and door events are
// sent into the silence: SIGTERM still ends the service with exit status 0 within 30 s, with the
// default send time-out and with a long one.
TEST(BlackboxTest, ShutdownIsBoundedWithTheAmqpBrokerStalled) {
  for (const char* send_timeout : {"", "20s"}) {
    SCOPED_TRACE(std::string("send time-out ") + send_timeout);
    auto broker = quarion::testpeers::BrokerProcess::Start({});
    ASSERT_NE(broker, nullptr);
    int port = FreePort();
    std::vector<std::string> extra;
    if (*send_timeout != '\0') extra.push_back(std::string("QUARION__HOSTS__AMQP__SEND_TIMEOUT=") + send_timeout);
    Process p = StartPublishing(*broker, port, extra);

    broker->Pause();
    httplib::Client client("127.0.0.1", port);
    auto put = client.Put("/v1/statedetermination", DoorsAndNearStopBody("1", 2), "application/json");
    ASSERT_TRUE(put);
    EXPECT_EQ(put->status, 200);
    // Both streams are waiting for the broker's outcome of their second message.
    EXPECT_TRUE(WaitForAmqpRecords(p, "Sending data to AMQP", 4)) << ReadFile(p.stderr_path);
    std::this_thread::sleep_for(300ms);  // the messages leave for the broker

    kill(p.pid, SIGTERM);
    EXPECT_EQ(WaitExit(p, 30s), 0) << ReadFile(p.stderr_path);
    EXPECT_NE(ReadFile(p.stderr_path).find("ORV QLX Quarion service shutting down."),
              std::string::npos);
    broker->Resume();
    std::filesystem::remove(p.stderr_path);
  }
}

// Second s (0-59) of the test drive, 10:50:s on 14 December 2026: latitude 52 degrees 5.1234 +
// 0.0100 s minutes north, longitude 5 degrees 7.5678 + 0.0150 s minutes east, 32.4 knots on
// course 54.7, a 3D fix of nine satellites; its three sentences, framed, without line ends.
struct DriveSecond {
  std::string gga, gsa, rmc;
};
DriveSecond TestDrive(int s) {
  using quarion::testpeers::NMEAFramed;
  char time[16], lat[16], lon[16];
  std::snprintf(time, sizeof time, "1050%02d.00", s);
  std::snprintf(lat, sizeof lat, "5205.%04d", 1234 + 100 * s);
  std::snprintf(lon, sizeof lon, "00507.%04d", 5678 + 150 * s);
  const std::string position = std::string(lat) + ",N," + lon + ",E";
  return {NMEAFramed(std::string("GPGGA,") + time + "," + position + ",1,09,0.9,12.5,M,47.0,M,,"),
          NMEAFramed("GPGSA,A,3,01,02,03,04,05,06,07,08,09,,,,1.6,0.9,1.4"),
          NMEAFramed(std::string("GPRMC,") + time + ",A," + position + ",32.4,54.7,141226,,,A")};
}
double TestDriveLatitude(int s) { return 52 + (5.1234 + 0.01 * s) / 60; }
double TestDriveLongitude(int s) { return 5 + (7.5678 + 0.015 * s) / 60; }

// The road of GNSS fixes through the running service: a CCU stand-in on port 8006 (GNSS1) of a
// loopback address of our own that plays `script`, master data that names GNSS1 only, the test
// broker with a subscriber to the BasicGNSS address, and the service against them.
struct GnssRoad {
  std::unique_ptr<quarion::testpeers::FakeCCU> ccu;
  std::filesystem::path masterdata;
  std::unique_ptr<quarion::testpeers::BrokerProcess> broker;
  std::unique_ptr<quarion::testpeers::Subscriber> subscriber;
  std::optional<Process> service;

  // Everything started and the service running; nullptr (with a test failure) when a part failed.
  static std::unique_ptr<GnssRoad> Launch(quarion::testpeers::FakeCCU::Script script) {
    auto road = std::make_unique<GnssRoad>();
    // The antenna ports are fixed: take a loopback address of our own for them.
    const std::string ccu_host = FirstOwnLoopbackAddress([&](const std::string& address) {
      road->ccu = quarion::testpeers::FakeCCU::Listen(address, 8006, script);
      return road->ccu != nullptr;
    });
    if (road->ccu == nullptr) {
      ADD_FAILURE() << "no loopback address with port 8006 free";
      return nullptr;
    }
    road->masterdata = std::filesystem::temp_directory_path() / ("quarion-bb-md-" + std::to_string(getpid()));
    std::filesystem::create_directories(road->masterdata);
    std::ofstream(road->masterdata / "20200101_ALGEMEEN_RSI_20200101.xml")
        << "<RollingStockTypeItems><RollingStockTypeItem><rollingstocknumber>2401</rollingstocknumber>"
           "<itemtype>GPS</itemtype><itemnumber>1</itemnumber></RollingStockTypeItem></RollingStockTypeItems>";

    road->broker = quarion::testpeers::BrokerProcess::Start({});
    if (road->broker == nullptr) {
      ADD_FAILURE() << "the test broker did not start";
      return nullptr;
    }
    road->subscriber =
        quarion::testpeers::Subscriber::Start(road->broker->url(), "pubsub/huva/onrsu/orv/gnss/basic");
    if (road->subscriber == nullptr) {
      ADD_FAILURE() << "the subscriber did not attach";
      return nullptr;
    }
    road->service = Start(EnvWith({"DISABLE_CCUCLIENT=false", "CCU_HOST=" + ccu_host,
                                   "MASTERDATA_PATH=" + road->masterdata.string(),
                                   "AMQP_URL=" + road->broker->url(),
                                   "IT_GNSSDATA_URL=http://127.0.0.1:" + std::to_string(FreePort())}),
                          {});
    if (!WaitForText(road->service->stderr_path, "ORV QLX Quarion service started.")) {
      ADD_FAILURE() << ReadFile(road->service->stderr_path);
      return nullptr;
    }
    return road;
  }

  // The next BasicGNSS message's JSON body, waiting at most 15 s.
  std::optional<nlohmann::json> Next() {
    auto msg = subscriber->Next(15s);
    if (!msg) return std::nullopt;
    EXPECT_EQ(msg->subject(), "gnss.v1");
    return nlohmann::json::parse(proton::get<std::string>(msg->body()));
  }
  std::string Log() const { return ReadFile(service->stderr_path); }

  // SIGTERM ends the service with status 0; then every stand-in stops.
  ~GnssRoad() {
    if (service) {
      kill(service->pid, SIGTERM);
      EXPECT_EQ(WaitExit(*service), 0);
      std::filesystem::remove(service->stderr_path);
    }
    if (ccu) ccu->Stop();
    if (!masterdata.empty()) std::filesystem::remove_all(masterdata);
  }
};

// A CCU that sends, every second, the GGA before the RMC (as most receivers do): each BasicGNSS
// message must carry the position of the second that its timestamp names.
TEST(BlackboxTest, GnssFixesReachTheAmqpSubscriberWithThePositionOfTheirSecond) {
  auto road = GnssRoad::Launch([](int, quarion::testpeers::FakeCCU::Conn& c) {
    for (int s = 0; s < 60 && !c.Stopping(); ++s) {
      const DriveSecond d = TestDrive(s);
      if (!c.Send(d.gga + "\r\n" + d.gsa + "\r\n" + d.rmc + "\r\n")) return;
      std::this_thread::sleep_for(100ms);
    }
    c.Stall();
  });
  ASSERT_NE(road, nullptr);

  // The first fixes may come before the AMQP link stands; every message that arrives must match.
  int checked = 0;
  while (checked < 10) {
    auto json = road->Next();
    if (!json) break;
    const std::string timestamp = (*json)["timestamp"];
    ASSERT_EQ(timestamp.substr(0, 17), "2026-12-14T10:50:") << timestamp;
    const int s = std::stoi(timestamp.substr(17, 2));
    EXPECT_EQ((*json)["position"]["type"], "ANTENNA") << timestamp;
    EXPECT_NEAR((*json)["position"]["latitude"].get<double>(), TestDriveLatitude(s), 1e-9) << timestamp;
    EXPECT_NEAR((*json)["position"]["longitude"].get<double>(), TestDriveLongitude(s), 1e-9) << timestamp;
    ++checked;
  }
  EXPECT_EQ(checked, 10) << road->Log();
}

// A CCU that sends every second GSA, RMC, GGA, and loses the GGA of every fourth second. The fix
// of the second after each loss has its GSA like every other fix: a 3D fix with a good position,
// moving at 60 km/h on a steady course, fresh: its heading is reliable.
TEST(BlackboxTest, TheFixAfterALostGgaKeepsItsGsaAndItsReliableHeading) {
  constexpr int kSeconds = 60;
  auto lost = [](int s) { return s % 4 == 1; };
  // The replay stamps each second of the recording with the time it is sent.
  std::string recording;
  for (int s = 0; s < kSeconds; ++s) {
    const DriveSecond d = TestDrive(s);
    recording += d.gsa + "\n" + d.rmc + "\n";
    if (!lost(s)) recording += d.gga + "\n";
  }
  std::string error;
  const auto drive = quarion::testpeers::NmeaDrive::Parse(recording, &error);
  ASSERT_TRUE(drive) << error;
  ASSERT_EQ(drive->size(), static_cast<size_t>(kSeconds));  // one epoch per second, RMC first
  auto second_of = [](double latitude) {
    const double step = TestDriveLatitude(1) - TestDriveLatitude(0);
    return static_cast<int>(std::lround((latitude - TestDriveLatitude(0)) / step));
  };

  auto road = GnssRoad::Launch([&drive](int, quarion::testpeers::FakeCCU::Conn& c) {
    // Ten fixes a second, each stamped a second after the one before, from now on: none is too
    // old for a reliable heading.
    const auto start = std::chrono::ceil<std::chrono::seconds>(std::chrono::system_clock::now());
    for (size_t i = 0; i < drive->size() && !c.Stopping(); ++i) {
      if (!c.Send(drive->Stamped(i, start + std::chrono::seconds(i)))) return;
      std::this_thread::sleep_for(100ms);
    }
    c.Stall();
  });
  ASSERT_NE(road, nullptr);

  // The first fixes may come before the AMQP link stands; every message that arrives must have a
  // reliable heading, and some of them are the fixes right after a loss.
  int after_loss = 0;
  for (int s = -1; s < kSeconds - 1;) {
    auto json = road->Next();
    if (!json) break;
    s = second_of((*json)["position"]["latitude"].get<double>());
    EXPECT_FALSE(lost(s)) << json->dump();
    EXPECT_TRUE((*json)["heading"].value("reliable", false)) << "second " << s << ": " << json->dump();
    after_loss += s > 0 && lost(s - 1);
  }
  EXPECT_GE(after_loss, 5) << road->Log();
}

TEST(BlackboxTest, UserInformationInTheEmsHostIsNeverLogged) {
  Process p = Start(EnvWith({"IT_HOST=user:s3cretpw@ems.example"}), {});
  ASSERT_TRUE(WaitForText(p.stderr_path, "ORV QLX Quarion service started.")) << ReadFile(p.stderr_path);
  kill(p.pid, SIGTERM);
  EXPECT_EQ(WaitExit(p), 0);
  const std::string log = ReadFile(p.stderr_path);
  EXPECT_NE(log.find("Cannot create EMS client."), std::string::npos) << log;
  EXPECT_EQ(log.find("s3cretpw"), std::string::npos) << log;
  std::filesystem::remove(p.stderr_path);
}

// The test EMS server as a process of its own (so that a test can stop it with SIGSTOP),
// listening on port 7222 of an address of its own; its message lines go to `output`.
struct EmsServerProcess {
  Process process;
  std::string host;

  static std::optional<EmsServerProcess> Start() {
    EmsServerProcess s;
    s.host = FirstOwnLoopbackAddress([&](const std::string& address) {
      s.process = StartProgram(EMS_TEST_SERVER_BINARY, {}, {"--host", address, "--port", "7222"}, true);
      if (WaitForText(s.process.stderr_path, "listening on tcp://", 5s)) return true;
      WaitExit(s.process, 1s);  // it could not listen there: the next address
      std::filesystem::remove(s.process.stderr_path);
      return false;
    });
    if (s.host.empty()) return std::nullopt;
    return s;
  }
  std::string output() const { return ReadFile(process.stderr_path); }
  void Stop() {
    kill(process.pid, SIGCONT);
    kill(process.pid, SIGTERM);
    WaitExit(process, 10s);
    std::filesystem::remove(process.stderr_path);
  }
};

// The service with the DIO2 receiver, the EMS server of `ems` and, when given, an AMQP broker:
// a first door event reaches the peers, then the peers named are stopped (SIGSTOP) and a second
// door event makes the streams wait for them. SIGTERM must still end the service, with status 0,
// within 30 s.
void ExpectShutdownWithStoppedPeers(bool with_amqp) {
  auto ems = EmsServerProcess::Start();
  ASSERT_TRUE(ems) << "no loopback address with port 7222 free";
  std::unique_ptr<quarion::testpeers::BrokerProcess> broker;
  std::unique_ptr<quarion::testpeers::Subscriber> subscriber;
  std::vector<std::string> env = {"HUVA_RSU_DIO2=yes", "IT_HOST=" + ems->host};
  if (with_amqp) {
    broker = quarion::testpeers::BrokerProcess::Start({});
    ASSERT_NE(broker, nullptr);
    subscriber = quarion::testpeers::Subscriber::Start(broker->url(), "pubsub/huva/onrsu/orv/dorvi1/doorslocked");
    ASSERT_NE(subscriber, nullptr);
    env.push_back("AMQP_URL=" + broker->url());
  }
  int port = FreePort();
  env.push_back("QUARION__API__PORT=" + std::to_string(port));
  Process p = Start(EnvWith(env), {});
  ASSERT_TRUE(WaitForText(p.stderr_path, "ORV QLX Quarion service started.")) << ReadFile(p.stderr_path);

  httplib::Client client("127.0.0.1", port);
  auto put = UntilServing([&] {
    return client.Put("/v1/statedetermination", DIO2Body("2401", "0", 1), "application/json");
  });
  ASSERT_TRUE(put);
  EXPECT_EQ(put->status, 200);
  // Logged in, with a session per destination: the records arrived.
  EXPECT_TRUE(WaitForText(ems->process.stderr_path, "MSG dest=queue:vt.raw.statedetermination.01"))
      << ems->output();
  if (with_amqp) {
    EXPECT_TRUE(subscriber->Next(15s)) << ReadFile(p.stderr_path);
  }

  kill(ems->process.pid, SIGSTOP);
  if (with_amqp) broker->Pause();
  auto second = client.Put("/v1/statedetermination", DIO2Body("2401", "1", 2), "application/json");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 200);
  std::this_thread::sleep_for(1s);  // the streams reach the stopped peers and wait for them

  kill(p.pid, SIGTERM);
  EXPECT_EQ(WaitExit(p, 30s), 0) << ReadFile(p.stderr_path);
  EXPECT_NE(ReadFile(p.stderr_path).find("ORV QLX Quarion service shutting down."), std::string::npos);

  if (with_amqp) broker->Resume();
  ems->Stop();
  std::filesystem::remove(p.stderr_path);
}

TEST(BlackboxTest, ShutdownEndsWithinItsTimeWhileTheEmsServerIsStopped) {
  ExpectShutdownWithStoppedPeers(false);
}

TEST(BlackboxTest, ShutdownEndsWithinItsTimeWhileTheEmsServerAndTheAmqpBrokerAreStopped) {
  ExpectShutdownWithStoppedPeers(true);
}

}  // namespace
