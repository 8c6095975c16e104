// The client's link, login, sessions and producers against the test EMS server on loopback.
#include <dirent.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "conn/scramble.h"
#include "ems/ems.h"
#include "ems/message.h"
#include "link/link.h"
#include "peer_test_util.h"

namespace {

using namespace ems_peer_test;
using ::testing::HasSubstr;

// Counts this process's threads as the entries of /proc/self/task, skipping "." and ".."; gives 0
// if the directory cannot be opened.
int ThreadCount() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') ++n;
    }
    closedir(d);
  }
  return n;
}

// Whether the thread count comes back to `n`. A joined thread can stay listed in /proc/self/task
// for a moment after the join returns (the kernel wakes the joiner before it unlists the task),
// so a loaded machine may still see it right after the close.
bool ThreadCountReturnsTo(int n) {
  // Polls up to 500 times, 10 ms apart, about 5 s in all, before the final check.
  for (int i = 0; i < 500 && ThreadCount() != n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return ThreadCount() == n;
}

class LinkTest : public ServerTest {
 protected:
  // Builds a factory allowing a single attempt with 1000 as both delay and time-out, then creates
  // the connection. It saves the last error text in error_ before destroying the factory. An empty
  // url means the test server's own.
  ems_status Connect(emsConnection* conn, const char* password = kPassword, const std::string& url = "") {
    emsConnectionFactory f = emsConnectionFactory_Create();
    EXPECT_NE(f, 0u);
    EXPECT_EQ(emsConnectionFactory_SetServerURL(f, (url.empty() ? server_.url() : url).c_str()), EMS_OK);
    EXPECT_EQ(emsConnectionFactory_SetConnectAttemptCount(f, 1), EMS_OK);
    EXPECT_EQ(emsConnectionFactory_SetConnectAttemptDelay(f, 1000), EMS_OK);
    EXPECT_EQ(emsConnectionFactory_SetConnectAttemptTimeout(f, 1000), EMS_OK);
    ems_status st = emsConnectionFactory_CreateConnection(f, conn, kUser, password);
    error_ = LastError();
    emsConnectionFactory_Destroy(f);
    return st;
  }

  // True once the connection reports the loss of its link (bounded, never asserted on time).
  static bool EventuallyDisconnected(emsConnection conn) {
    for (int i = 0; i < 500; ++i) {
      ems_bool gone = EMS_FALSE;
      // A failed query, such as on a released handle, counts as not disconnected.
      if (emsConnection_IsDisconnected(conn, &gone) != EMS_OK) return false;
      if (gone) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // Error text saved by the last Connect, which tests read after a refused or failed connect.
  std::string error_;
};

TEST_F(LinkTest, LogsInWithTheRightPasswordWhichNeverTravelsInTheClear) {
  emsConnection conn = 0;
  ASSERT_EQ(Connect(&conn), EMS_OK) << error_;
  EXPECT_EQ(server_.logins(), 1);
  // The server must have received a nonempty password field that does not contain the plain
  // password anywhere.
  const std::string field = server_.last_password_field();
  EXPECT_FALSE(field.empty());
  EXPECT_EQ(field.find(kPassword), std::string::npos);
  ems_bool gone = EMS_TRUE;
  ASSERT_EQ(emsConnection_IsDisconnected(conn, &gone), EMS_OK);
  EXPECT_FALSE(gone);
  char* active = nullptr;
  ASSERT_EQ(emsConnection_GetActiveURL(conn, &active), EMS_OK);
  // The active URL is a heap string that the caller releases with free().
  EXPECT_EQ(std::string(active), "tcp://127.0.0.1:" + std::to_string(server_.port()));
  free(active);
  EXPECT_EQ(emsConnection_Close(conn), EMS_OK);
  EXPECT_EQ(server_.requests_of_type(13), 1);  // the close request was answered before the link went
}

TEST_F(LinkTest, RefusedLoginsReportASecurityFailureWithTheServersText) {
  struct Case {
    const char* name;
    const char* password;
    EmsTestServer::Mode mode;
  } cases[] = {
      {"wrong password", "wrong", EmsTestServer::Mode::kNormal},
      {"no password", nullptr, EmsTestServer::Mode::kNormal},
      {"server refuses", kPassword, EmsTestServer::Mode::kRefuseLogin},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case sets the server's mode before connecting. All three refusals give
    // EMS_SECURITY_EXCEPTION with the same text, and none is counted as a login.
    server_.SetMode(c.mode);
    emsConnection conn = 0;
    EXPECT_EQ(Connect(&conn, c.password), EMS_SECURITY_EXCEPTION);
    EXPECT_THAT(error_, HasSubstr("not allowed to connect"));
  }
  EXPECT_EQ(server_.refused_logins(), 3);
  EXPECT_EQ(server_.logins(), 0);
}

TEST_F(LinkTest, ScrambledPasswordsDifferEachTimeAndReadBack) {
  std::vector<uint8_t> a, b;
  // Two manglings of one password differ, so the scramble uses input that varies between calls,
  // yet the result reads back to the password.
  ASSERT_EQ(ems::_ems_ManglePassword(kPassword, &a), EMS_OK);
  ASSERT_EQ(ems::_ems_ManglePassword(kPassword, &b), EMS_OK);
  EXPECT_NE(a, b);
  std::string back;
  ASSERT_EQ(ems::_ems_UnmanglePassword(a.data(), a.size(), &back), EMS_OK);
  EXPECT_EQ(back, kPassword);
  // A 5-byte prefix does not read back, and a 5000-character password is refused.
  EXPECT_NE(ems::_ems_UnmanglePassword(a.data(), 5, &back), EMS_OK);
  EXPECT_NE(ems::_ems_ManglePassword(std::string(5000, 'x'), &a), EMS_OK);
}

TEST_F(LinkTest, ProducerSettingsRefuseBadValuesAndAClosedSession) {
  emsConnection conn = 0;
  ASSERT_EQ(Connect(&conn), EMS_OK) << error_;
  emsSession session = 0;
  ASSERT_EQ(emsConnection_CreateSession(conn, &session, EMS_FALSE, EMS_AUTO_ACKNOWLEDGE), EMS_OK);
  emsDestination topic = 0;
  ASSERT_EQ(emsDestination_Create(&topic, EMS_TOPIC, "NL.ZT.TEST.T.02"), EMS_OK);
  emsMsgProducer p = 0;
  ASSERT_EQ(emsSession_CreateProducer(session, &p, topic), EMS_OK) << LastError();
  // Each case calls one setter. A refused value must leave its reason in the last error text,
  // while accepted edge values, such as a time to live of 0, succeed.
  struct Case {
    const char* name;
    std::function<ems_status()> set;
    ems_status want;
    const char* text;
  } cases[] = {
      {"mode 7", [&] { return emsMsgProducer_SetDeliveryMode(p, 7); }, EMS_INVALID_ARG, "Invalid delivery mode."},
      {"ttl -1", [&] { return emsMsgProducer_SetTimeToLive(p, -1); }, EMS_INVALID_ARG, "Negative value"},
      {"delay -1", [&] { return emsMsgProducer_SetDeliveryDelay(p, -1); }, EMS_INVALID_ARG, "Negative value"},
      {"ttl 0", [&] { return emsMsgProducer_SetTimeToLive(p, 0); }, EMS_OK, ""},
      {"delay 5", [&] { return emsMsgProducer_SetDeliveryDelay(p, 5); }, EMS_OK, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.set(), c.want) << c.name;
    if (c.want != EMS_OK) {
      EXPECT_THAT(LastError(), HasSubstr(c.text)) << c.name;
    }
  }
  ASSERT_EQ(emsSession_Close(session), EMS_OK);
  // The producer's handle outlives its closed session: the setting is refused, not applied.
  EXPECT_EQ(emsMsgProducer_SetTimeToLive(p, 10), EMS_ILLEGAL_STATE);
  EXPECT_THAT(LastError(), HasSubstr("Producer is closed"));
  emsDestination_Destroy(topic);
  EXPECT_EQ(emsConnection_Close(conn), EMS_OK);
}

TEST_F(LinkTest, MapMessageOnATopicAndTextMessageOnAQueueArriveWithTheirFields) {
  emsConnection conn = 0;
  ASSERT_EQ(Connect(&conn), EMS_OK) << error_;
  ASSERT_EQ(emsConnection_Start(conn), EMS_OK) << LastError();
  emsSession topic_session = 0, queue_session = 0;
  ASSERT_EQ(emsConnection_CreateSession(conn, &topic_session, EMS_FALSE, EMS_AUTO_ACKNOWLEDGE), EMS_OK);
  ASSERT_EQ(emsConnection_CreateSession(conn, &queue_session, EMS_FALSE, EMS_AUTO_ACKNOWLEDGE), EMS_OK);
  emsDestination topic = 0, queue = 0;
  ASSERT_EQ(emsDestination_Create(&topic, EMS_TOPIC, "NL.ZT.TEST.T.01"), EMS_OK);
  ASSERT_EQ(emsDestination_Create(&queue, EMS_QUEUE, "vt.raw.test.01"), EMS_OK);

  emsMsgProducer p1 = 0;
  ASSERT_EQ(emsSession_CreateProducer(topic_session, &p1, topic), EMS_OK) << LastError();
  ASSERT_EQ(emsMsgProducer_SetDeliveryMode(p1, EMS_NON_PERSISTENT), EMS_OK);
  ASSERT_EQ(emsMsgProducer_SetTimeToLive(p1, 60000), EMS_OK);
  emsMapMsg map = nullptr;
  ASSERT_EQ(emsMapMsg_Create(&map), EMS_OK);
  ASSERT_EQ(emsMapMsg_SetString(map, "StateType", "DIO0"), EMS_OK);
  ASSERT_EQ(emsMapMsg_SetBoolean(map, "Valid", EMS_TRUE), EMS_OK);
  ASSERT_EQ(emsMsgProducer_Send(p1, map), EMS_OK) << LastError();
  emsMsg_Destroy(map);
  ASSERT_EQ(emsMsgProducer_Close(p1), EMS_OK);

  emsMsgProducer p2 = 0;
  ASSERT_EQ(emsSession_CreateProducer(queue_session, &p2, queue), EMS_OK);
  ASSERT_EQ(emsMsgProducer_SetDeliveryMode(p2, EMS_PERSISTENT), EMS_OK);  // waits for the server
  emsTextMsg text = nullptr;
  ASSERT_EQ(emsTextMsg_Create(&text), EMS_OK);
  ASSERT_EQ(emsTextMsg_SetText(text, "{\"a\":1}"), EMS_OK);
  ASSERT_EQ(emsMsgProducer_Send(p2, text), EMS_OK) << LastError();
  emsMsg_Destroy(text);
  ASSERT_EQ(emsMsgProducer_Close(p2), EMS_OK);
  EXPECT_EQ(emsMsgProducer_Send(p2, text), EMS_INVALID_ARG);  // a closed producer's handle is gone

  // Waits up to 10000 for two logged messages. Each line records destination, body type, delivery
  // mode and time to live as the server decoded them, so the expected lines also check the
  // producer settings made above.
  ASSERT_TRUE(server_.WaitForLines(2, 10000));
  EXPECT_THAT(server_.Lines(),
              ::testing::ElementsAre(
                  "MSG dest=topic:NL.ZT.TEST.T.01 type=map mode=1 ttl=60000 body={StateType=DIO0,Valid=true}",
                  "MSG dest=queue:vt.raw.test.01 type=text mode=2 ttl=0 body={\"a\":1}"));
  EXPECT_EQ(emsSession_Close(topic_session), EMS_OK);
  // Frames of one connection are handled in order: once the session's close is answered, both
  // producers' close requests (which get no reply) have arrived.
  EXPECT_EQ(server_.requests_of_type(24), 2);
  EXPECT_EQ(emsConnection_Close(conn), EMS_OK);  // also closes the queue session
  EXPECT_EQ(server_.requests_of_type(17), 2);
  emsDestination_Destroy(topic);
  emsDestination_Destroy(queue);
}

TEST_F(LinkTest, ADroppedConnectionWakesTheWaitingRequestAndMarksTheConnectionDisconnected) {
  emsConnection conn = 0;
  ASSERT_EQ(Connect(&conn), EMS_OK) << error_;
  // From here the server leaves requests unanswered, so the session request below can only end
  // when the link goes.
  server_.SetMode(EmsTestServer::Mode::kStallRequests);
  std::atomic<ems_status> result{-1};
  std::string text;
  std::thread waiter([&] {
    // The request runs on its own thread with its own error context, so the text it reads belongs
    // to this request. The context is closed once the text is copied.
    emsErrorContext ctx = 0;
    emsErrorContext_Create(&ctx);
    emsSession s = 0;
    ems_status st = emsConnection_CreateSession(conn, &s, EMS_FALSE, EMS_AUTO_ACKNOWLEDGE);
    text = LastError();
    result = st;
    emsErrorContext_Close(ctx);
  });
  while (server_.requests_of_type(16) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(result.load(), -1);  // still waiting for its reply
  server_.DropConnections();
  waiter.join();
  // The connection went while the request waited: that is what the caller learns.
  EXPECT_EQ(result.load(), EMS_ILLEGAL_STATE);
  EXPECT_THAT(text, HasSubstr("Connection is closed"));
  ems_bool gone = EMS_FALSE;
  ASSERT_EQ(emsConnection_IsDisconnected(conn, &gone), EMS_OK);
  EXPECT_TRUE(gone);
  emsSession s = 0;
  // A disconnected connection refuses new sessions, yet Close still succeeds.
  EXPECT_NE(emsConnection_CreateSession(conn, &s, EMS_FALSE, EMS_AUTO_ACKNOWLEDGE), EMS_OK);
  EXPECT_EQ(emsConnection_Close(conn), EMS_OK);
}

TEST_F(LinkTest, AServerSilentForTheClientTimeoutIsDroppedAndItsWaiterWakes) {
  struct Case {
    const char* what;
    bool start_first;
    std::function<ems_status(emsConnection)> request;
  } cases[] = {
      {"create session", false,
       [](emsConnection c) {
         emsSession s = 0;
         return emsConnection_CreateSession(c, &s, EMS_FALSE, EMS_AUTO_ACKNOWLEDGE);
       }},
      {"start", false, [](emsConnection c) { return emsConnection_Start(c); }},
      {"stop", true, [](emsConnection c) { return emsConnection_Stop(c); }},
  };
  // The heartbeat settings hold for every case. Each case first returns the server to normal mode,
  // so the connect, and the start where one is asked for, are answered before requests stall.
  server_.SetHeartbeat(1, 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    server_.SetMode(EmsTestServer::Mode::kNormal);
    emsConnection conn = 0;
    ASSERT_EQ(Connect(&conn), EMS_OK) << error_;
    // Stop is tested only on a started connection, so the start is sent while the server still
    // answers.
    if (c.start_first) {
      ASSERT_EQ(emsConnection_Start(conn), EMS_OK) << LastError();
    }
    server_.SetMode(EmsTestServer::Mode::kStallRequests);
    // The reply never comes; the heartbeat checker gives the server up and the request wakes to
    // a connection that is closed.
    EXPECT_EQ(c.request(conn), EMS_ILLEGAL_STATE);
    EXPECT_THAT(LastError(), HasSubstr("Connection is closed"));
    EXPECT_TRUE(EventuallyDisconnected(conn));
    EXPECT_EQ(emsConnection_Close(conn), EMS_OK);
  }
}

TEST_F(LinkTest, FramesThatLieDropTheLink) {
  // Each mode makes the server send a frame the client must reject after the login. Only that
  // connection is dropped, and the next case connects afresh.
  for (auto mode : {EmsTestServer::Mode::kGarbageAfterLogin, EmsTestServer::Mode::kHugeLengthAfterLogin}) {
    server_.SetMode(EmsTestServer::Mode::kNormal);
    emsConnection conn = 0;
    ASSERT_EQ(Connect(&conn), EMS_OK) << error_;
    server_.SetMode(mode);
    emsSession s = 0;
    // The lie drops the link while the request waits for its reply.
    EXPECT_EQ(emsConnection_CreateSession(conn, &s, EMS_FALSE, EMS_AUTO_ACKNOWLEDGE), EMS_ILLEGAL_STATE);
    EXPECT_THAT(LastError(), HasSubstr("Connection is closed"));
    EXPECT_TRUE(EventuallyDisconnected(conn));
    EXPECT_EQ(emsConnection_Close(conn), EMS_OK);
  }
}

TEST_F(LinkTest, AStalledServerEndsTheConnectAttemptWithATimeout) {
  server_.SetMode(EmsTestServer::Mode::kStallHandshake);
  emsConnection conn = 0;
  // With the handshake stalled, the single attempt ends at its time-out and reports EMS_EXCEPTION,
  // not a connect failure.
  EXPECT_EQ(Connect(&conn), EMS_EXCEPTION);
  EXPECT_THAT(error_, HasSubstr("Failed to initialize connection before timeout"));
  EXPECT_EQ(server_.connections(), 1);  // one attempt
}

TEST_F(LinkTest, NoServerGivesServerNotConnectedNamingTheUrl) {
  // A second server is started only to obtain a port, then stopped, so the URL names a port where
  // nothing listens.
  EmsTestServer other(kUser, kPassword);
  ASSERT_TRUE(other.Start());
  const std::string url = other.url();
  other.Stop();  // nothing listens on that port any more
  emsConnection conn = 0;
  // A refused connect maps to EMS_SERVER_NOT_CONNECTED, with an error text that contains the URL.
  EXPECT_EQ(Connect(&conn, kPassword, url), EMS_SERVER_NOT_CONNECTED);
  EXPECT_THAT(error_, HasSubstr("Failed to connect to the server at " + url));
}

TEST_F(LinkTest, CloseJoinsEveryThreadOfTheConnection) {
  const int before = ThreadCount();
  emsConnection conn = 0;
  ASSERT_EQ(Connect(&conn), EMS_OK) << error_;
  EXPECT_GT(ThreadCount(), before);  // reader (and the process-wide pinger)
  // The process-wide pinger runs while this, the only open connection, exists, and it stops with
  // its close.
  EXPECT_TRUE(ems::LinkPingerRunningForTesting());
  ASSERT_EQ(emsConnection_Close(conn), EMS_OK);
  EXPECT_FALSE(ems::LinkPingerRunningForTesting());
  EXPECT_TRUE(ThreadCountReturnsTo(before));

  server_.SetHeartbeat(1, 5);  // the heartbeat checker runs while a connection that asked for it is open
  ASSERT_EQ(Connect(&conn), EMS_OK) << error_;
  EXPECT_GT(ThreadCount(), before);
  ASSERT_EQ(emsConnection_Close(conn), EMS_OK);
  EXPECT_TRUE(ThreadCountReturnsTo(before));
  ems_bool gone = EMS_FALSE;
  EXPECT_EQ(emsConnection_IsDisconnected(conn, &gone), EMS_INVALID_ARG);  // the handle is released
}

TEST_F(LinkTest, AServerThatAsksForPingsGetsThemUntilTheConnectionCloses) {
  server_.SetPingInterval(1);
  const int before = ThreadCount();
  emsConnection conn = 0;
  ASSERT_EQ(Connect(&conn), EMS_OK) << error_;
  // Waits up to about 5 s for the server to count its first ping.
  for (int i = 0; i < 500 && server_.pings() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_GT(server_.pings(), 0);
  ASSERT_EQ(emsConnection_Close(conn), EMS_OK);
  EXPECT_TRUE(ThreadCountReturnsTo(before));  // the connection's pinger is joined with it
}

TEST_F(LinkTest, AFactoryAcceptsOneServerUrl) {
  emsConnectionFactory f = emsConnectionFactory_Create();
  ASSERT_EQ(emsConnectionFactory_SetServerURL(f, "tcp://h:7222"), EMS_OK);
  // A second URL on the same factory is refused with EMS_EXCEPTION rather than replacing the
  // first.
  EXPECT_EQ(emsConnectionFactory_SetServerURL(f, "tcp://other:7222"), EMS_EXCEPTION);
  EXPECT_THAT(LastError(), HasSubstr("Server URL already set"));
  emsConnectionFactory_Destroy(f);
}

// The server goes while the user's close waits for its reply to a session close: the loss of the
// link wakes that request too, and the close completes.
TEST_F(LinkTest, ALinkLostWhileTheUserClosesWakesTheCloseRequests) {
  emsConnection conn = 0;
  ASSERT_EQ(Connect(&conn), EMS_OK) << error_;
  emsSession s = 0;
  ASSERT_EQ(emsConnection_CreateSession(conn, &s, EMS_FALSE, EMS_AUTO_ACKNOWLEDGE), EMS_OK);
  server_.SetMode(EmsTestServer::Mode::kStallRequests);
  std::atomic<bool> done{false};
  std::atomic<ems_status> result{-1};
  // Close runs on its own thread because, with requests stalled, it blocks until the link goes.
  std::thread closer([&] {
    emsErrorContext ctx = 0;
    emsErrorContext_Create(&ctx);
    result = emsConnection_Close(conn);
    done = true;
    emsErrorContext_Close(ctx);
  });
  // The link is dropped only after the server has counted one request of type 17, so the drop
  // comes while the close is waiting.
  EXPECT_TRUE(Eventually([&] { return server_.requests_of_type(17) == 1; }));
  server_.DropConnections();
  EXPECT_TRUE(Eventually([&] { return done.load(); })) << "the close did not return when the link was lost";
  closer.join();  // bounded in any case by the connection's request time-out
  // Losing the link during the close still lets the close report EMS_OK.
  EXPECT_EQ(result.load(), EMS_OK);
}

}  // namespace

