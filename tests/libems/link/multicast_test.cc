// Multicast: what the login offers and learns, and consumers that the server feeds through a
// multicast daemon, against the test EMS server and the stand-in daemon on loopback.
#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "conn/connection.h"
#include "conn/mcast.h"
#include "consumer/consumer.h"
#include "containers/property_hash.h"
#include "core/library.h"
#include "core/object_id.h"
#include "ems/ems.h"
#include "mcast_test_daemon.h"
#include "peer_test_util.h"

namespace {

using namespace ems_peer_test;
using quarion::testpeers::ControlFrame;
using quarion::testpeers::McastTestDaemon;
using ::testing::HasSubstr;

// A factory for `url` with one connect attempt; `configure` may set its internal properties.
template <class Configure>
ems_status ConnectWith(const std::string& url, emsConnection* conn, Configure configure) {
  emsConnectionFactory f = emsConnectionFactory_Create();
  EXPECT_EQ(emsConnectionFactory_SetServerURL(f, url.c_str()), EMS_OK);
  EXPECT_EQ(emsConnectionFactory_SetConnectAttemptCount(f, 1), EMS_OK);
  ems::_emsConnectionFactory* record = nullptr;
  EXPECT_EQ(ems::GetObject(f, ems::kObjConnectionFactory, &record, false, false), EMS_OK);
  {
    std::lock_guard<ems::_emsMutex> g(record->flock);
    if (record->properties == nullptr) {
      EXPECT_EQ(ems::_emsPropertyHash_create(&record->properties), EMS_OK);
    }
    configure(record->properties);
  }
  ems::_emsObjectId_ReleaseEx(record, false);
  ems_status st = emsConnectionFactory_CreateConnection(f, conn, kUser, kPassword);
  emsConnectionFactory_Destroy(f);
  return st;
}

bool ServerMcastEnabled(emsConnection conn) {
  ems::_emsConnection* c = nullptr;
  if (ems::GetObject(conn, ems::kObjConnection, &c, false, false) != EMS_OK) return false;
  const bool on = c->serverMcastEnabled;
  ems::_emsObjectId_ReleaseEx(c, false);
  return on;
}

// The login offers multicast unless the factory or the library switch it off, and learns from the
// reply whether the server has it.
TEST(MulticastLoginTest, OffersMulticastUnlessSwitchedOffAndLearnsTheServersAnswer) {
  emsErrorContext ctx = 0;
  ASSERT_EQ(emsErrorContext_Create(&ctx), EMS_OK);
  struct Case {
    const char* name;
    int factory_setting;  // -1 not set, else the boolean
    bool library_on;
    bool server_multicast;
    bool offered;
  } cases[] = {
      {"defaults", -1, true, true, true},
      {"factory says true", 1, true, false, true},
      {"factory says false", 0, true, true, false},
      {"library switch off", -1, false, true, false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    EmsTestServer server{kUser, kPassword};
    ASSERT_TRUE(server.Start());
    server.SetLoginFlags(tc.server_multicast, true, false);
    ems::Settings().multicastEnabled = tc.library_on ? 1 : 0;
    emsConnection conn = 0;
    ems_status st = ConnectWith(server.url(), &conn, [&](ems::_emsPropertyHash* props) {
      if (tc.factory_setting >= 0) {
        EXPECT_EQ(ems::_emsProperty_setBool(props, "ems.client.multicast.enabled", tc.factory_setting == 1), EMS_OK);
      }
    });
    ems::Settings().multicastEnabled = 1;
    ASSERT_EQ(st, EMS_OK) << LastError();
    const auto login = server.last_login();
    if (tc.offered) {
      EXPECT_EQ(login.Number("mc_enabled"), 1);
    } else {
      EXPECT_FALSE(login.Has("mc_enabled"));
    }
    EXPECT_EQ(ServerMcastEnabled(conn), tc.server_multicast);
    EXPECT_EQ(emsConnection_Close(conn), EMS_OK);
  }
}


TEST(MulticastDaemonUrlTest, TheLibrarysUrlThenTheConnectionsThenTheServersASingleOneDoubled) {
  ems::_emsConnection conn;
  struct Case {
    const char* library;
    const char* connection;
    const char* server;
    const char* urls;
  } cases[] = {
      {"", "", "", "tcp://localhost:7444,tcp://localhost:7444"},
      {"", "", "tcp://10.0.0.1:7500", "tcp://10.0.0.1:7500,tcp://10.0.0.1:7500"},
      {"", "tcp://c:1", "tcp://10.0.0.1:7500", "tcp://c:1,tcp://c:1"},
      {"tcp://l:2", "tcp://c:1", "tcp://10.0.0.1:7500", "tcp://l:2,tcp://l:2"},
      {"", "tcp://a:1,tcp://b:2", "", "tcp://a:1,tcp://b:2"},  // a list stays as it is
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.urls);
    ems::SetLibraryMulticastDaemon(tc.library);
    conn.multicastDaemon = tc.connection;
    EXPECT_EQ(ems::_emsConnection_multicastDaemonUrls(&conn, tc.server), tc.urls);
  }
  ems::SetLibraryMulticastDaemon("");
}

// A consumer fed through the stand-in daemon: server A (and B for switches) announce multicast and
// put the daemon's URL in their consumer configurations.
class MulticastTest : public ::testing::Test {
 protected:
  void SetUp() override {
    emsErrorContext ctx = 0;
    ASSERT_EQ(emsErrorContext_Create(&ctx), EMS_OK);
    ASSERT_TRUE(daemon_.Start());
    for (EmsTestServer* server : {&a_, &b_}) {
      ASSERT_TRUE(server->Start());
      server->SetLoginFlags(true, true, false);
      server->SetConsumerMulticast(true, daemon_.url());
      server->SetMulticastAction(1);
    }
  }

  void TearDown() override {
    if (conn_ != 0) {
      EXPECT_EQ(emsConnection_Close(conn_), EMS_OK);
    }
    for (emsDestination d : dests_) emsDestination_Destroy(d);
  }

  // A connection to `urls` (one connect attempt, one quick switch attempt); `daemon` (when not
  // empty) is the factory's daemon URL.
  ems_status Connect(const std::string& urls, bool start = true, const std::string& daemon = "") {
    ems_status st = ConnectWith(urls, &conn_, [&](ems::_emsPropertyHash* props) {
      EXPECT_EQ(ems::_emsProperty_setLong(props, "ems.client.reconnect.attemptcount", 1), EMS_OK);
      EXPECT_EQ(ems::_emsProperty_setLong(props, "ems.client.reconnect.attemptdelay", 1), EMS_OK);
      // A switch to a daemon that accepts and never answers gives up.
      EXPECT_EQ(ems::_emsProperty_setLong(props, "ems.client.reconnect.attempttimeout", 2000), EMS_OK);
      if (!daemon.empty()) {
        EXPECT_EQ(ems::_emsProperty_setString(props, "ems.client.multicast.daemon", daemon.c_str()), EMS_OK);
      }
    });
    if (st == EMS_OK && start) st = emsConnection_Start(conn_);
    if (st == EMS_OK) st = emsConnection_CreateSession(conn_, &session_, EMS_FALSE, EMS_AUTO_ACKNOWLEDGE);
    return st;
  }

  emsDestination Topic(const char* name) {
    emsDestination d = 0;
    EXPECT_EQ(emsDestination_Create(&d, EMS_TOPIC, name), EMS_OK);
    dests_.push_back(d);
    return d;
  }

  ems_status CreateConsumer(const char* topic, emsMsgConsumer* c) {
    return emsSession_CreateConsumer(session_, c, Topic(topic), nullptr, EMS_FALSE);
  }

  // The consumer's ids as the daemon learned them (from the last 116).
  std::pair<int64_t, int64_t> DaemonIds() {
    const auto inits = daemon_.Received(116);
    if (inits.empty()) return {0, 0};
    return {inits.back().Number("consid").value_or(0), inits.back().Number("sessid").value_or(0)};
  }

  std::string Receive(emsMsgConsumer c) {
    emsMsg m = nullptr;
    ems_status st = emsMsgConsumer_ReceiveTimeout(c, &m, 10000);
    EXPECT_EQ(st, EMS_OK) << LastError();
    if (st != EMS_OK) return "";
    const char* text = nullptr;
    emsTextMsg_GetText(m, &text);
    std::string out = text != nullptr ? text : "";
    emsMsg_Destroy(m);
    return out;
  }

  ems::_emsConnection* Record() {
    ems::_emsConnection* c = nullptr;
    return ems::GetObject(conn_, ems::kObjConnection, &c, false, false) == EMS_OK ? c : nullptr;
  }

  McastTestDaemon daemon_;
  EmsTestServer a_{kUser, kPassword};
  EmsTestServer b_{kUser, kPassword};
  emsConnection conn_ = 0;
  emsSession session_ = 0;
  std::vector<emsDestination> dests_;
};

TEST_F(MulticastTest, TheConsumerLogsInToTheDaemonAndReceivesWhatTheDaemonDelivers) {
  ASSERT_EQ(Connect(a_.url()), EMS_OK) << LastError();
  emsMsgConsumer c = 0;
  ASSERT_EQ(CreateConsumer("t.multicast", &c), EMS_OK) << LastError();

  // The daemon login.
  ASSERT_EQ(daemon_.logins(), 1);
  const ControlFrame login = daemon_.Received(110).at(0);
  EXPECT_EQ(login.Number("major"), 8);
  EXPECT_EQ(login.Number("minor"), 6);
  EXPECT_EQ(login.Number("update"), 0);
  EXPECT_EQ(login.Number("vbuild"), 4);
  EXPECT_EQ(login.Number("conft"), 0);
  EXPECT_EQ(login.Number("cstarted"), 1);
  EXPECT_TRUE(login.Has("cltutc"));
  EXPECT_FALSE(login.Has("mdconid"));  // not known before the first login
  // The consumer on the daemon: the server's create reply with the connection's ids added.
  const auto inits = daemon_.Received(116);
  ASSERT_EQ(inits.size(), 1u);
  const ControlFrame& init = inits[0];
  EXPECT_GT(init.Number("consid").value_or(0), 0);
  EXPECT_GT(init.Number("conid").value_or(0), 0);
  EXPECT_EQ(init.Number("mdconid"), daemon_.last_mdconid());
  EXPECT_EQ(init.Text("dest"), std::optional<std::string>("t.multicast"));
  EXPECT_GT(init.Number("sessid").value_or(0), 0);
  EXPECT_EQ(init.Number("cstarted"), 1);
  EXPECT_EQ(init.Number("nolocal"), 0);
  EXPECT_TRUE(init.Has("mc"));
  // The daemon's answer went on to the server as 124.
  const auto statuses = a_.ControlFrames(124);
  ASSERT_EQ(statuses.size(), 1u);
  EXPECT_EQ(statuses[0].Number("consid"), init.Number("consid"));
  EXPECT_EQ(statuses[0].Text("desc"), std::optional<std::string>("OK"));
  EXPECT_GT(statuses[0].response_id, 0);

  const auto [consid, sessid] = DaemonIds();
  ASSERT_TRUE(daemon_.DeliverText(consid, sessid, "t.multicast", "over multicast"));
  EXPECT_EQ(Receive(c), "over multicast");
  EXPECT_EQ(a_.deliveries(), 0);  // nothing came over the server link
  // The receive started on the daemon too.
  ASSERT_TRUE(Eventually([&] { return !daemon_.Received(114).empty(); }));
  const ControlFrame start = daemon_.Received(114).at(0);
  EXPECT_EQ(start.Number("consid"), consid);
  EXPECT_EQ(start.Number("sessid"), sessid);
  EXPECT_TRUE(start.Has("cactid"));
  EXPECT_EQ(emsMsgConsumer_Close(c), EMS_OK);
  ASSERT_TRUE(Eventually([&] { return !daemon_.Received(117).empty(); }));
  EXPECT_EQ(daemon_.Received(117).at(0).Number("consid"), consid);
  // It was the daemon link's only user: the link is closed with 111.
  ASSERT_TRUE(Eventually([&] { return daemon_.Received(111).size() == 1; }));
  EXPECT_EQ(daemon_.Received(111)[0].Number("mdconid"), daemon_.last_mdconid());
}

// A daemon delivery that asks for a flow reply gets it on the daemon link, not the server's.
TEST_F(MulticastTest, TheFlowReplyGoesBackOnTheLinkTheMessageCameFrom) {
  ASSERT_EQ(Connect(a_.url()), EMS_OK) << LastError();
  emsMsgConsumer c = 0;
  ASSERT_EQ(CreateConsumer("t.flow", &c), EMS_OK) << LastError();
  const auto [consid, sessid] = DaemonIds();
  ASSERT_TRUE(daemon_.DeliverText(consid, sessid, "t.flow", "counted", 1));
  EXPECT_EQ(Receive(c), "counted");
  ASSERT_TRUE(Eventually([&] {
    for (const ControlFrame& f : daemon_.Received(10)) {
      if (f.Number("fcc") == 1) return true;
    }
    return false;
  }));
  const ControlFrame reply = daemon_.Received(10).back();
  EXPECT_EQ(reply.Number("consid"), consid);
  EXPECT_EQ(reply.Number("sessid"), sessid);
  EXPECT_EQ(reply.response_id, 0);
  EXPECT_TRUE(a_.ControlFrames(10).empty());
  emsMsgConsumer_Close(c);
}

// The daemon goes: the server hears 11 "Multicast Daemon disconnected." for the consumer, which is
// closed (its receiver wakes); the connection to the server stays.
TEST_F(MulticastTest, StoppingTheDaemonReportsTheLossToTheServerAndClosesTheConsumer) {
  ASSERT_EQ(Connect(a_.url()), EMS_OK) << LastError();
  emsMsgConsumer c = 0;
  ASSERT_EQ(CreateConsumer("t.lost", &c), EMS_OK) << LastError();
  const int64_t consid = DaemonIds().first;
  std::atomic<ems_status> received{-1};
  std::thread receiver([&] {
    emsErrorContext ctx = 0;
    emsErrorContext_Create(&ctx);
    emsMsg m = nullptr;
    received = emsMsgConsumer_Receive(c, &m);
    if (m != nullptr) emsMsg_Destroy(m);
    emsErrorContext_Close(ctx);
  });
  ASSERT_TRUE(Eventually([&] { return !daemon_.Received(114).empty(); }));
  daemon_.Stop();
  receiver.join();
  EXPECT_EQ(received.load(), EMS_INTR);
  ASSERT_TRUE(Eventually([&] { return a_.ControlFrames(124).size() == 2; }));
  const ControlFrame report = a_.ControlFrames(124).back();
  EXPECT_EQ(report.Number("err"), EMS_SERVER_NOT_CONNECTED);
  EXPECT_EQ(report.Text("desc"), std::optional<std::string>("Multicast Daemon disconnected."));
  EXPECT_EQ(report.Number("consid"), consid);
  EXPECT_EQ(report.Number("nmc"), 0);
  ASSERT_TRUE(Eventually([&] { return a_.consumer_closes().size() == 1; }));
  EXPECT_EQ(a_.consumer_closes()[0].Number("consid"), consid);
  ems_bool gone = EMS_TRUE;
  ASSERT_EQ(emsConnection_IsDisconnected(conn_, &gone), EMS_OK);
  EXPECT_FALSE(gone);
  emsMsg m = nullptr;
  EXPECT_EQ(emsMsgConsumer_ReceiveTimeout(c, &m, 10), EMS_ILLEGAL_STATE);
  EXPECT_EQ(emsMsgConsumer_Close(c), EMS_OK);
}

// Without a daemon the server hears the failure in a status of the client's own, and its
// "action" decides: 3 goes on over TCP, 2 (or none, or an unknown one) fails the creation.
TEST_F(MulticastTest, WithNoDaemonListeningTheServersActionDecides) {
  daemon_.Stop();
  const std::string urls = daemon_.url() + "," + daemon_.url();
  struct Case {
    int action;  // 0: none in the reply
    bool created;
  } cases[] = {{3, true}, {2, false}, {0, false}, {7, false}};
  ASSERT_EQ(Connect(a_.url()), EMS_OK) << LastError();
  int n = 0;
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.action);
    a_.SetMulticastAction(tc.action);
    const std::string topic = "t.nodaemon." + std::to_string(n++);
    emsMsgConsumer c = 0;
    ems_status st = CreateConsumer(topic.c_str(), &c);
    const std::string error = LastError();
    const ControlFrame report = a_.ControlFrames(124).back();
    EXPECT_EQ(report.Text("desc"), std::optional<std::string>("Could not connect to the multicast daemon at " + urls));
    EXPECT_EQ(report.Number("nmc"), 0);
    EXPECT_TRUE(report.Has("err"));
    EXPECT_TRUE(report.Has("consid"));
    EXPECT_TRUE(report.Has("sessid"));
    if (tc.created) {
      ASSERT_EQ(st, EMS_OK) << error;
      // Over TCP: a message published to the server reaches it.
      emsMsgProducer p = 0;
      ASSERT_EQ(emsSession_CreateProducer(session_, &p, dests_.back()), EMS_OK);
      emsMsg m = nullptr;
      ASSERT_EQ(emsTextMsg_Create(&m), EMS_OK);
      ASSERT_EQ(emsTextMsg_SetText(m, "over tcp"), EMS_OK);
      ASSERT_EQ(emsMsgProducer_Send(p, m), EMS_OK) << LastError();
      emsMsg_Destroy(m);
      EXPECT_EQ(Receive(c), "over tcp");
      EXPECT_EQ(emsMsgConsumer_Close(c), EMS_OK);
    } else {
      EXPECT_EQ(st, EMS_EXCEPTION);
      EXPECT_THAT(error, HasSubstr("Could not connect to the multicast daemon at " + urls));
      EXPECT_EQ(c, 0u);
      // The server's consumer is closed again.
      EXPECT_TRUE(Eventually([&] {
        for (const ControlFrame& close : a_.consumer_closes()) {
          if (close.Number("consid") == report.Number("consid")) return true;
        }
        return false;
      }));
    }
  }
  EXPECT_EQ(daemon_.connections(), 0);
}

// A daemon that refuses the consumer: its answer goes to the server as it is, and the server's
// action 2 fails the creation with the daemon's text.
TEST_F(MulticastTest, TheDaemonsRefusalGoesToTheServerWhichDecides) {
  daemon_.SetInitReply(McastTestDaemon::InitReply::kError);
  a_.SetMulticastAction(2);
  ASSERT_EQ(Connect(a_.url()), EMS_OK) << LastError();
  emsMsgConsumer c = 0;
  EXPECT_EQ(CreateConsumer("t.refused", &c), EMS_EXCEPTION);
  EXPECT_THAT(LastError(), HasSubstr("no channel for this topic"));
  const ControlFrame status = a_.ControlFrames(124).at(0);
  EXPECT_EQ(status.Number("err"), 5);
  EXPECT_EQ(status.Text("desc"), std::optional<std::string>("no channel for this topic"));
  // The daemon link had no other user: it is closed (111) again.
  EXPECT_TRUE(Eventually([&] { return daemon_.Received(111).size() == 1; }));
}

// A stalled daemon does not answer in time: the server hears 11 with the missing-answer text, and
// its action 3 keeps the second consumer on TCP.
TEST_F(MulticastTest, AStalledDaemonIsReportedAsNotAnswering) {
  ASSERT_EQ(Connect(a_.url()), EMS_OK) << LastError();
  emsMsgConsumer first = 0, second = 0;
  ASSERT_EQ(CreateConsumer("t.before.stall", &first), EMS_OK) << LastError();
  ems::_emsConnection* record = Record();
  ASSERT_NE(record, nullptr);
  record->requestTimeout = 300;
  ems::_emsObjectId_ReleaseEx(record, false);
  daemon_.SetStalled(true);
  a_.SetMulticastAction(3);
  ASSERT_EQ(CreateConsumer("t.stalled", &second), EMS_OK) << LastError();
  ASSERT_EQ(a_.ControlFrames(124).size(), 2u);
  const ControlFrame status = a_.ControlFrames(124)[1];
  EXPECT_EQ(status.Number("err"), EMS_SERVER_NOT_CONNECTED);
  EXPECT_EQ(status.Text("desc"), std::optional<std::string>("Connection has been terminated by the Multicast Daemon."));
  daemon_.SetStalled(false);
  EXPECT_EQ(emsMsgConsumer_Close(second), EMS_OK);
  EXPECT_EQ(emsMsgConsumer_Close(first), EMS_OK);
}

// The daemon goes while the consumer's set-up waits for its answer: the wait ends (the request
// wakes with the loss) and the server hears that the daemon did not answer.
TEST_F(MulticastTest, ADaemonLostDuringTheSetUpWakesItsRequest) {
  daemon_.SetInitReply(McastTestDaemon::InitReply::kNone);
  a_.SetMulticastAction(2);
  ASSERT_EQ(Connect(a_.url()), EMS_OK) << LastError();
  std::atomic<ems_status> created{-1};
  std::string error;
  std::thread creator([&] {
    emsErrorContext ctx = 0;
    emsErrorContext_Create(&ctx);
    emsMsgConsumer c = 0;
    created = CreateConsumer("t.lost.during.setup", &c);
    error = LastError();
    emsErrorContext_Close(ctx);
  });
  ASSERT_TRUE(Eventually([&] { return daemon_.Received(116).size() == 1; }));
  daemon_.Stop();
  creator.join();
  EXPECT_EQ(created.load(), EMS_EXCEPTION);
  EXPECT_THAT(error, HasSubstr("Connection has been terminated by the Multicast Daemon."));
  const ControlFrame status = a_.ControlFrames(124).at(0);
  EXPECT_EQ(status.Number("err"), EMS_SERVER_NOT_CONNECTED);
  EXPECT_EQ(status.Text("desc"), std::optional<std::string>("Connection has been terminated by the Multicast Daemon."));
}

// Start, stop and close of the connection reach the daemon part; so does a new trace target.
TEST_F(MulticastTest, StartStopCloseAndTheTraceTargetReachTheDaemon) {
  ASSERT_EQ(Connect(a_.url(), /*start=*/false), EMS_OK) << LastError();
  emsMsgConsumer c = 0;
  ASSERT_EQ(CreateConsumer("t.lifecycle", &c), EMS_OK) << LastError();
  EXPECT_EQ(daemon_.Received(110).at(0).Number("cstarted"), 0);
  ASSERT_EQ(emsConnection_Start(conn_), EMS_OK) << LastError();
  ASSERT_EQ(daemon_.Received(112).size(), 1u);
  const ControlFrame start = daemon_.Received(112)[0];
  EXPECT_GT(start.Number("conid").value_or(0), 0);
  EXPECT_EQ(start.Number("mdconid"), daemon_.last_mdconid());
  ASSERT_EQ(emsConnection_Stop(conn_), EMS_OK) << LastError();
  ASSERT_EQ(daemon_.Received(113).size(), 1u);
  EXPECT_EQ(daemon_.Received(113)[0].Number("mdconid"), daemon_.last_mdconid());

  ::testing::internal::CaptureStdout();  // the new trace target is standard output
  a_.SendAsyncCommand(1, 0);
  ASSERT_TRUE(Eventually([&] { return daemon_.Received(119).size() == 1; }));
  EXPECT_EQ(daemon_.Received(119)[0].Number("ctrc"), 1);
  ems::_emsConnection* record = Record();
  ASSERT_NE(record, nullptr);
  record->traceTarget = 0;
  ems::_emsObjectId_ReleaseEx(record, false);
  ::testing::internal::GetCapturedStdout();
  a_.SendAsyncCommand(0, 1);  // no trace target: nothing for the daemon
  emsSession later = 0;  // the reply to this comes after the command
  ASSERT_EQ(emsConnection_CreateSession(conn_, &later, EMS_FALSE, EMS_AUTO_ACKNOWLEDGE), EMS_OK);
  EXPECT_EQ(daemon_.Received(119).size(), 1u);

  ASSERT_EQ(emsConnection_Close(conn_), EMS_OK);
  conn_ = 0;
  ASSERT_TRUE(Eventually([&] { return daemon_.Received(111).size() == 1; }));
  EXPECT_EQ(daemon_.Received(111)[0].Number("mdconid"), daemon_.last_mdconid());
}

// What the daemon tells about its channels goes to the server: a status as 123, statistics as they
// are.
TEST_F(MulticastTest, TheDaemonsStatusAndStatisticsGoToTheServer) {
  ASSERT_EQ(Connect(a_.url()), EMS_OK) << LastError();
  emsMsgConsumer c = 0;
  ASSERT_EQ(CreateConsumer("t.status", &c), EMS_OK) << LastError();
  const auto [consid, sessid] = DaemonIds();
  ControlFrame status;
  status.type = 124;
  status.properties = {{"consid", quarion::testpeers::LongValue(consid)},
                       {"sessid", quarion::testpeers::LongValue(sessid)},
                       {"err", quarion::testpeers::IntValue(0)},
                       {"desc", quarion::testpeers::StringValue("channel up")},
                       {"nmc", quarion::testpeers::IntValue(0)}};
  ASSERT_TRUE(daemon_.Send(status));
  ControlFrame stats;
  stats.type = 118;
  stats.properties = {{"msgs", quarion::testpeers::LongValue(42)}};
  ASSERT_TRUE(daemon_.Send(stats));
  ASSERT_TRUE(Eventually([&] { return a_.ControlFrames(123).size() == 1 && a_.ControlFrames(118).size() == 1; }));
  const ControlFrame forwarded = a_.ControlFrames(123)[0];
  EXPECT_EQ(forwarded.Number("consid"), consid);
  EXPECT_EQ(forwarded.Text("desc"), std::optional<std::string>("channel up"));
  EXPECT_EQ(a_.ControlFrames(118)[0].Number("msgs"), 42);
  emsMsgConsumer_Close(c);
}

// After a switch to another server the multicast consumer asks that server for its configuration
// (122), is set up on the daemon again and its receive restarts there.
TEST_F(MulticastTest, AfterAServerSwitchTheConsumerIsSetUpAgain) {
  ASSERT_EQ(Connect(a_.url() + "," + b_.url()), EMS_OK) << LastError();
  emsMsgConsumer c = 0;
  ASSERT_EQ(CreateConsumer("t.switch", &c), EMS_OK) << LastError();
  const auto [consid, sessid] = DaemonIds();
  emsMsg none = nullptr;
  EXPECT_EQ(emsMsgConsumer_ReceiveTimeout(c, &none, 1), EMS_TIMEOUT);  // the receive has started
  ASSERT_TRUE(Eventually([&] { return daemon_.Received(114).size() == 1; }));

  a_.Stop();
  ASSERT_TRUE(Eventually([&] { return b_.ControlFrames(122).size() == 1; }));
  const ControlFrame request = b_.ControlFrames(122)[0];
  EXPECT_EQ(request.Number("consid"), consid);
  EXPECT_EQ(request.Number("sessid"), sessid);
  ASSERT_TRUE(Eventually([&] { return daemon_.Received(114).size() == 2; }));
  EXPECT_EQ(daemon_.Received(116).size(), 2u);
  EXPECT_EQ(daemon_.logins(), 2);
  EXPECT_EQ(daemon_.Received(111).size(), 1u);  // the old daemon connection was closed first
  EXPECT_EQ(b_.ControlFrames(124).size(), 1u);
  const auto order = daemon_.Received();
  EXPECT_EQ(order.back().type, 114);  // the receive restarts after the set-up
  ASSERT_TRUE(daemon_.DeliverText(consid, sessid, "t.switch", "after the switch"));
  EXPECT_EQ(Receive(c), "after the switch");
  emsMsgConsumer_Close(c);
}

TEST_F(MulticastTest, AfterAServerSwitchAConsumerOnATopicThatIsNoLongerMulticastGoesOnOverTcp) {
  b_.SetMulticastConfigReply(EmsTestServer::ConfigReply::kInvalidTopic);
  ASSERT_EQ(Connect(a_.url() + "," + b_.url()), EMS_OK) << LastError();
  emsMsgConsumer c = 0;
  ASSERT_EQ(CreateConsumer("t.tcp.again", &c), EMS_OK) << LastError();
  a_.Stop();
  ASSERT_TRUE(Eventually([&] { return b_.ControlFrames(122).size() == 1; }));
  ASSERT_TRUE(Eventually([&] { return daemon_.Received(111).size() == 1; }));
  EXPECT_EQ(daemon_.Received(116).size(), 1u);  // not set up on the daemon again
  ems::_emsMsgConsumer* record = nullptr;
  ASSERT_EQ(ems::GetObject(c, ems::kObjConsumer, &record, false, false), EMS_OK);
  EXPECT_TRUE(Eventually([&] { return !record->isMulticast; }));
  EXPECT_FALSE(record->closed);
  ems::_emsObjectId_ReleaseEx(record, false);
  emsMsgConsumer_Close(c);
}

TEST_F(MulticastTest, AfterAServerSwitchAFailedSetUpClosesTheConsumer) {
  b_.SetMulticastConfigReply(EmsTestServer::ConfigReply::kError);
  ASSERT_EQ(Connect(a_.url() + "," + b_.url()), EMS_OK) << LastError();
  emsMsgConsumer c = 0;
  ASSERT_EQ(CreateConsumer("t.gone", &c), EMS_OK) << LastError();
  const int64_t consid = DaemonIds().first;
  a_.Stop();
  ASSERT_TRUE(Eventually([&] { return b_.consumer_closes().size() == 1; }));
  EXPECT_EQ(b_.consumer_closes()[0].Number("consid"), consid);
  emsMsg m = nullptr;
  EXPECT_EQ(emsMsgConsumer_ReceiveTimeout(c, &m, 10), EMS_ILLEGAL_STATE);
  emsMsgConsumer_Close(c);
}

// The daemon link on a list of two daemons: when the first goes, the link logs in on the second
// (with the daemon connection id it had) and the consumer is set up there again.
TEST_F(MulticastTest, TheDaemonLinkSwitchesToTheNextDaemon) {
  McastTestDaemon second;
  ASSERT_TRUE(second.Start());
  ASSERT_EQ(Connect(a_.url(), true, daemon_.url() + "," + second.url()), EMS_OK) << LastError();
  emsMsgConsumer c = 0;
  ASSERT_EQ(CreateConsumer("t.daemons", &c), EMS_OK) << LastError();
  ASSERT_EQ(daemon_.logins(), 1);
  const int64_t first_id = daemon_.last_mdconid();

  daemon_.Stop();
  ASSERT_TRUE(Eventually([&] { return !second.Received(116).empty(); }));
  const ControlFrame switch_login = second.Received(110).at(0);
  EXPECT_EQ(switch_login.Number("mdconid"), first_id);
  const ControlFrame init = second.Received(116).back();
  ASSERT_TRUE(second.DeliverText(init.Number("consid").value_or(0), init.Number("sessid").value_or(0), "t.daemons",
                                 "from the second daemon"));
  EXPECT_EQ(Receive(c), "from the second daemon");
  EXPECT_TRUE(a_.consumer_closes().empty());
  emsMsgConsumer_Close(c);
}

// The server asks for heartbeats and sends them; the daemon stalls. The heartbeat checker gives
// the silent daemon link up (the server's stays), and its loss closes the consumer after telling
// the server.
TEST_F(MulticastTest, TheHeartbeatCheckerDropsASilentDaemon) {
  a_.SetHeartbeat(1, 2);
  a_.SetSendHeartbeats(true);
  ASSERT_EQ(Connect(a_.url()), EMS_OK) << LastError();
  emsMsgConsumer c = 0;
  ASSERT_EQ(CreateConsumer("t.silent", &c), EMS_OK) << LastError();
  EXPECT_EQ(daemon_.Received(110).at(0).Number("shbc"), 1);
  const int64_t consid = DaemonIds().first;
  daemon_.SetStalled(true);
  ASSERT_TRUE(Eventually([&] { return a_.ControlFrames(124).size() == 2; }));
  const ControlFrame report = a_.ControlFrames(124)[1];
  EXPECT_EQ(report.Number("err"), EMS_SERVER_NOT_CONNECTED);
  EXPECT_EQ(report.Text("desc"), std::optional<std::string>("Multicast Daemon disconnected."));
  EXPECT_EQ(report.Number("consid"), consid);
  ASSERT_TRUE(Eventually([&] { return a_.consumer_closes().size() == 1; }));
  ems_bool gone = EMS_TRUE;
  ASSERT_EQ(emsConnection_IsDisconnected(conn_, &gone), EMS_OK);
  EXPECT_FALSE(gone);
  daemon_.SetStalled(false);
  EXPECT_EQ(emsMsgConsumer_Close(c), EMS_OK);
}

}  // namespace

