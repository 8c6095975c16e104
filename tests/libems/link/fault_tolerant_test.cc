// The fault-tolerant switch of a connection made from a list of server URLs, against test EMS
// servers on loopback: a lost server is replaced by the next one of the list, requests in flight
// follow, and a switch that cannot succeed ends in the reported loss.
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "conn/connection.h"
#include "conn/props.h"
#include "core/object_id.h"
#include "ems/ems.h"
#include "ems/message.h"
#include "peer_test_util.h"
#include "link/link.h"
#include "link/url.h"
#include "msg/msg.h"
#include "wire/stream.h"

namespace {

using namespace ems_peer_test;
using ::testing::HasSubstr;
using ControlFrameCopy = quarion::testpeers::ControlFrame;

class FaultTolerantTest : public ::testing::Test {
 protected:
  void SetUp() override {
    emsErrorContext ctx = 0;
    ASSERT_EQ(emsErrorContext_Create(&ctx), EMS_OK);
    ASSERT_TRUE(a_.Start());
    ASSERT_TRUE(b_.Start());
    ASSERT_TRUE(c_.Start());
  }

  // A connection to `urls` with one connect attempt and `reconnect_attempts` switch attempts
  // (the shortest pause the client allows between them).
  ems_status Connect(const std::string& urls, int reconnect_attempts = 2) {
    emsConnectionFactory f = emsConnectionFactory_Create();
    EXPECT_NE(f, 0u);
    EXPECT_EQ(emsConnectionFactory_SetServerURL(f, urls.c_str()), EMS_OK);
    EXPECT_EQ(emsConnectionFactory_SetConnectAttemptCount(f, 1), EMS_OK);
    EXPECT_EQ(emsConnectionFactory_SetConnectAttemptTimeout(f, 5000), EMS_OK);
    EXPECT_EQ(emsConnectionFactory_SetReconnectAttemptCount(f, reconnect_attempts), EMS_OK);
    EXPECT_EQ(emsConnectionFactory_SetReconnectAttemptDelay(f, 1), EMS_OK);
    EXPECT_EQ(emsConnectionFactory_SetReconnectAttemptTimeout(f, 5000), EMS_OK);
    ems_status st = emsConnectionFactory_CreateConnection(f, &conn_, kUser, kPassword);
    error_ = LastError();
    emsConnectionFactory_Destroy(f);
    return st;
  }

  // A session with a persistent producer (every send waits for the server's reply) on `queue`.
  void OpenProducer(const char* queue) {
    ASSERT_EQ(emsConnection_CreateSession(conn_, &session_, EMS_FALSE, EMS_AUTO_ACKNOWLEDGE), EMS_OK) << LastError();
    ASSERT_EQ(emsDestination_Create(&dest_, EMS_QUEUE, queue), EMS_OK);
    ASSERT_EQ(emsSession_CreateProducer(session_, &producer_, dest_), EMS_OK) << LastError();
    ASSERT_EQ(emsMsgProducer_SetDeliveryMode(producer_, EMS_PERSISTENT), EMS_OK);
  }

  ems_status Publish(const char* text) {
    emsTextMsg m = nullptr;
    EXPECT_EQ(emsTextMsg_Create(&m), EMS_OK);
    EXPECT_EQ(emsTextMsg_SetText(m, text), EMS_OK);
    ems_status st = emsMsgProducer_Send(producer_, m);
    error_ = LastError();
    emsMsg_Destroy(m);
    return st;
  }

  bool Disconnected() {
    ems_bool gone = EMS_FALSE;
    return emsConnection_IsDisconnected(conn_, &gone) == EMS_OK && gone == EMS_TRUE;
  }

  std::string ActiveUrl() {
    char* url = nullptr;
    if (emsConnection_GetActiveURL(conn_, &url) != EMS_OK || url == nullptr) return "";
    std::string text = url;
    std::free(url);
    return text;
  }

  // The text the connection gives for its end (sends on its closed link fail with it).
  std::string TerminatedText() {
    ems::_emsConnection* c = Record();
    if (c == nullptr) return "<no connection>";
    std::string text = ems::_emsConnection_getTerminatedText(c);
    ems::_emsObjectId_ReleaseEx(c, false);
    return text;
  }

  // The connection's record (one reference, dropped by the caller).
  ems::_emsConnection* Record() {
    ems::_emsConnection* c = nullptr;
    return ems::GetObject(conn_, ems::kObjConnection, &c, false, false) == EMS_OK ? c : nullptr;
  }

  void TearDown() override {
    if (dest_ != 0) emsDestination_Destroy(dest_);
    if (conn_ != 0) {
      EXPECT_EQ(emsConnection_Close(conn_), EMS_OK);
    }
  }

  EmsTestServer a_{kUser, kPassword};
  EmsTestServer b_{kUser, kPassword};
  EmsTestServer c_{kUser, kPassword};
  emsConnection conn_ = 0;
  emsSession session_ = 0;
  emsDestination dest_ = 0;
  emsMsgProducer producer_ = 0;
  std::string error_;
};

TEST_F(FaultTolerantTest, SurvivesTheStopOfItsServerAndPublishesToTheNextOne) {
  ASSERT_EQ(Connect(a_.url() + "," + b_.url()), EMS_OK) << error_;
  ASSERT_EQ(emsConnection_Start(conn_), EMS_OK) << LastError();
  ASSERT_NO_FATAL_FAILURE(OpenProducer("ft.queue"));
  ASSERT_EQ(Publish("before"), EMS_OK) << error_;
  ASSERT_TRUE(a_.WaitForLines(1, 10000));

  a_.Stop();
  // Sent at once: while the switch runs the send waits for it, or is sent again after it.
  EXPECT_EQ(Publish("after"), EMS_OK) << error_;
  ASSERT_TRUE(b_.WaitForLines(1, 10000));
  EXPECT_THAT(b_.Lines(), ::testing::ElementsAre("MSG dest=queue:ft.queue type=text mode=2 ttl=0 body=after"));
  EXPECT_THAT(a_.Lines(), ::testing::ElementsAre("MSG dest=queue:ft.queue type=text mode=2 ttl=0 body=before"));
  EXPECT_FALSE(Disconnected());
  EXPECT_EQ(ActiveUrl(), b_.url());
  // The switch login tells the new server the connection's id and started state.
  EXPECT_EQ(b_.switch_logins(), 1);
  EXPECT_TRUE(b_.last_switch_started());
  EXPECT_EQ(b_.last_switch_qcstate(), "");  // no queue consumers
  // Control requests go to the new server too.
  emsSession second = 0;
  EXPECT_EQ(emsConnection_CreateSession(conn_, &second, EMS_FALSE, EMS_AUTO_ACKNOWLEDGE), EMS_OK) << LastError();
  EXPECT_EQ(b_.requests_of_type(16), 1);
}

TEST_F(FaultTolerantTest, ARequestWaitingForItsReplyIsSentAgainToTheNewServer) {
  ASSERT_EQ(Connect(a_.url() + "," + b_.url()), EMS_OK) << error_;
  ASSERT_NO_FATAL_FAILURE(OpenProducer("ft.pending"));
  a_.SetMode(EmsTestServer::Mode::kStallRequests);
  std::atomic<ems_status> result{-1};
  std::thread sender([&] {
    emsErrorContext ctx = 0;
    emsErrorContext_Create(&ctx);
    result = Publish("in flight");
    emsErrorContext_Close(ctx);
  });
  ASSERT_TRUE(Eventually([&] { return a_.requests_of_type(3) == 1; }));
  EXPECT_EQ(result.load(), -1);  // A never answers
  a_.Stop();
  sender.join();
  EXPECT_EQ(result.load(), EMS_OK);
  ASSERT_TRUE(b_.WaitForLines(1, 10000));
  EXPECT_THAT(b_.Lines(), ::testing::ElementsAre("MSG dest=queue:ft.pending type=text mode=2 ttl=0 body=in flight"));
}

TEST_F(FaultTolerantTest, SendsWithoutReplyKeepGoingThroughTheSwitch) {
  ASSERT_EQ(Connect(a_.url() + "," + b_.url()), EMS_OK) << error_;
  ASSERT_NO_FATAL_FAILURE(OpenProducer("ft.stream"));
  ASSERT_EQ(emsMsgProducer_SetDeliveryMode(producer_, EMS_NON_PERSISTENT), EMS_OK);  // the server wants no reply
  std::atomic<bool> stop{false};
  std::atomic<int> sent{0}, failed{0};
  std::string first_error;
  std::thread sender([&] {
    emsErrorContext ctx = 0;
    emsErrorContext_Create(&ctx);
    while (!stop) {
      // A send that meets the broken socket waits for the switch and is then dropped; later sends
      // go to the new server.
      if (Publish("tick") == EMS_OK) {
        ++sent;
      } else if (failed++ == 0) {
        first_error = error_;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    emsErrorContext_Close(ctx);
  });
  ASSERT_TRUE(a_.WaitForLines(3, 10000));
  a_.Stop();
  EXPECT_TRUE(b_.WaitForLines(3, 20000));
  stop = true;
  sender.join();
  EXPECT_EQ(failed.load(), 0) << first_error;
  EXPECT_FALSE(Disconnected());
}

// A frame whose write fails waits for the switch and then follows its resend mode. The client's
// writing half is closed first: the write fails at once while the reader still reads, so the send
// itself is what makes the reader switch.
TEST_F(FaultTolerantTest, AFrameThatMeetsTheBrokenSocketFollowsItsResendModeAfterTheSwitch) {
  struct Case {
    int resend_mode;
    ems_status status;
    int arrived_at_b;
  };
  for (const Case& tc : {Case{1, EMS_OK, 1}, Case{2, EMS_EXCEPTION, 0}, Case{3, EMS_OK, 0}}) {
    SCOPED_TRACE(tc.resend_mode);
    EmsTestServer a{kUser, kPassword}, b{kUser, kPassword};
    ASSERT_TRUE(a.Start());
    ASSERT_TRUE(b.Start());
    ASSERT_EQ(Connect(a.url() + "," + b.url()), EMS_OK) << error_;
    ems::_emsConnection* c = Record();
    ASSERT_NE(c, nullptr);
    emsMsgRecord* frame = nullptr;
    ASSERT_EQ(ems::_emsMsg_createWithTypeRidPriority(&frame, ems::kFrameDestroyProducer, 0, 4), EMS_OK);
    ASSERT_EQ(ems::ReqSetLong(frame, "prodid", 7), EMS_OK);
    ::shutdown(c->link->socket.load(), SHUT_WR);
    EXPECT_EQ(ems::_emsClientLink_sendEx(c->link, frame, nullptr, 4, tc.resend_mode, true), tc.status);
    if (tc.status != EMS_OK) {
      EXPECT_THAT(LastError(), HasSubstr("Send failed due to fault-tolerant switch"));
    }
    ems::_emsMsg_release(frame);
    ems::_emsObjectId_ReleaseEx(c, false);
    // A request answered by B after the frame: B has read everything the client wrote before it.
    emsSession s = 0;
    EXPECT_EQ(emsConnection_CreateSession(conn_, &s, EMS_FALSE, EMS_AUTO_ACKNOWLEDGE), EMS_OK) << LastError();
    EXPECT_EQ(b.requests_of_type(ems::kFrameDestroyProducer), tc.arrived_at_b);
    EXPECT_EQ(b.switch_logins(), 1);  // the frame, not the switch's login, was written again
    EXPECT_EQ(emsConnection_Close(conn_), EMS_OK);
    conn_ = 0;
  }
}

TEST(FaultTolerantLinkTest, ReconnectRefusesAnotherProtocol) {
  emsErrorContext ctx = 0;
  ASSERT_EQ(emsErrorContext_Create(&ctx), EMS_OK);
  std::unique_ptr<ems::_emsURL> tcp, ssl;
  ASSERT_EQ(ems::_emsURL_parse(&tcp, "tcp://127.0.0.1:1"), EMS_OK);
  ASSERT_EQ(ems::_emsURL_parse(&ssl, "ssl://127.0.0.1:2"), EMS_OK);
  ems::_emsLinkEventHandler handler;
  handler.onEventDisconnected = [](void*, bool, ems_status) {};
  handler.onEventProcessMessage = [](void*, const uint8_t*, uint32_t) -> ems_status { return EMS_OK; };
  ems::_emsClientLink* link = nullptr;
  ASSERT_EQ(ems::_emsClientLink_create(handler, *tcp, &link), EMS_OK);
  EXPECT_EQ(ems::_emsClientLink_reconnect(link, *ssl), EMS_INVALID_PROTOCOL);
  EXPECT_THAT(LastError(), HasSubstr("Invalid Protocol in reconnect URL ssl://127.0.0.1:2"));
  EXPECT_EQ(link->linkURL.url, "tcp://127.0.0.1:1");
  // A link that is not connected writes no ping (a switch's handshake must not get one).
  EXPECT_EQ(ems::_emsClientLink_sendPing(link), EMS_SERVER_NOT_CONNECTED);
  ems::_emsClientLink_destroy(link);
}

TEST_F(FaultTolerantTest, TriesTheServersAfterTheOneInUseFirst) {
  // A refuses the first connect, so the connection starts on B, the second of three.
  a_.SetMode(EmsTestServer::Mode::kCloseAtOnce);
  ASSERT_EQ(Connect(a_.url() + "," + b_.url() + "," + c_.url()), EMS_OK) << error_;
  ASSERT_EQ(ActiveUrl(), b_.url());
  ASSERT_EQ(a_.connections(), 1);
  a_.SetMode(EmsTestServer::Mode::kNormal);

  b_.DropConnections();
  ASSERT_TRUE(Eventually([&] { return c_.switch_logins() == 1; }));
  EXPECT_EQ(a_.logins(), 0);  // C came before A, which wraps around
  EXPECT_EQ(b_.logins(), 1);  // the one in use was not tried first
  EXPECT_TRUE(Eventually([&] { return ActiveUrl() == c_.url(); }));
  EXPECT_FALSE(Disconnected());
}

TEST_F(FaultTolerantTest, TriesTheServerInUseLastWithinTheSameAttempt) {
  b_.SetMode(EmsTestServer::Mode::kCloseAtOnce);
  ASSERT_EQ(Connect(a_.url() + "," + b_.url(), 1), EMS_OK) << error_;
  ASSERT_EQ(b_.connections(), 0);

  a_.DropConnections();  // A still listens: after B fails, the one attempt ends back on A
  ASSERT_TRUE(Eventually([&] { return a_.switch_logins() == 1; }));
  EXPECT_EQ(b_.connections(), 1);
  EXPECT_FALSE(Disconnected());
  EXPECT_EQ(ActiveUrl(), a_.url());
}

TEST_F(FaultTolerantTest, EveryAttemptFailingReportsTheLossAndClosesTheConnection) {
  b_.SetMode(EmsTestServer::Mode::kCloseAtOnce);
  ASSERT_EQ(Connect(a_.url() + "," + b_.url(), 2), EMS_OK) << error_;
  ASSERT_NO_FATAL_FAILURE(OpenProducer("ft.lost"));

  a_.Stop();
  ASSERT_TRUE(Eventually([&] { return Disconnected(); }));
  EXPECT_EQ(b_.connections(), 2);  // one try per attempt; A refused the others
  EXPECT_EQ(b_.logins(), 0);
  EXPECT_NE(Publish("too late"), EMS_OK);
  EXPECT_EQ(TerminatedText(), "Connection has been terminated");
  emsSession s = 0;
  EXPECT_NE(emsConnection_CreateSession(conn_, &s, EMS_FALSE, EMS_AUTO_ACKNOWLEDGE), EMS_OK);
}

TEST_F(FaultTolerantTest, ARefusalWithACauseEndsTheAttemptsAndBecomesTheTerminatedText) {
  b_.SetMode(EmsTestServer::Mode::kRefuseLogin);
  b_.SetRefusalCause("server B is in standby");
  ASSERT_EQ(Connect(a_.url() + "," + b_.url(), 4), EMS_OK) << error_;
  ASSERT_NO_FATAL_FAILURE(OpenProducer("ft.cause"));

  a_.Stop();
  ASSERT_TRUE(Eventually([&] { return Disconnected(); }));
  EXPECT_EQ(b_.refused_logins(), 1);
  EXPECT_EQ(b_.connections(), 1);  // no further attempt after the cause
  EXPECT_NE(Publish("too late"), EMS_OK);
  EXPECT_EQ(TerminatedText(), "server B is in standby");
}

TEST_F(FaultTolerantTest, ARefusalWithoutCauseMovesOnToTheNextServer) {
  b_.SetMode(EmsTestServer::Mode::kRefuseLogin);
  ASSERT_EQ(Connect(a_.url() + "," + b_.url() + "," + c_.url(), 1), EMS_OK) << error_;
  a_.DropConnections();
  ASSERT_TRUE(Eventually([&] { return c_.switch_logins() == 1; }));
  EXPECT_EQ(b_.refused_logins(), 1);
  EXPECT_EQ(a_.switch_logins(), 0);
  EXPECT_FALSE(Disconnected());
}

TEST_F(FaultTolerantTest, OneUrlNeverSwitchesAndReportsTheLoss) {
  ASSERT_EQ(Connect(a_.url()), EMS_OK) << error_;
  ASSERT_NO_FATAL_FAILURE(OpenProducer("ft.single"));
  a_.DropConnections();  // A still listens, but a single-URL connection does not log in again
  ASSERT_TRUE(Eventually([&] { return Disconnected(); }));
  EXPECT_EQ(a_.logins(), 1);
  EXPECT_EQ(a_.switch_logins(), 0);
  EXPECT_NE(Publish("too late"), EMS_OK);
  EXPECT_EQ(TerminatedText(), "Connection has been terminated");
}

TEST_F(FaultTolerantTest, TheSwitchLoginCarriesTheStateOfEveryOpenQueueConsumer) {
  ASSERT_EQ(Connect(a_.url() + "," + b_.url()), EMS_OK) << error_;
  ASSERT_EQ(emsConnection_CreateSession(conn_, &session_, EMS_FALSE, EMS_AUTO_ACKNOWLEDGE), EMS_OK);
  ASSERT_EQ(emsDestination_Create(&dest_, EMS_QUEUE, "ft.consumed"), EMS_OK);
  emsDestination topic = 0;
  ASSERT_EQ(emsDestination_Create(&topic, EMS_TOPIC, "ft.topic"), EMS_OK);
  emsMsgConsumer queue_consumer = 0, topic_consumer = 0;
  ASSERT_EQ(emsSession_CreateConsumer(session_, &queue_consumer, dest_, nullptr, EMS_FALSE), EMS_OK) << LastError();
  ASSERT_EQ(emsSession_CreateConsumer(session_, &topic_consumer, topic, nullptr, EMS_FALSE), EMS_OK) << LastError();
  emsDestination_Destroy(topic);

  a_.Stop();
  ASSERT_TRUE(Eventually([&] { return b_.switch_logins() == 1; }));
  // One entry, for the queue consumer only: var-long id, activated, receiving, receive id.
  const std::string state = b_.last_switch_qcstate();
  ASSERT_FALSE(state.empty());
  std::unique_ptr<ems::_emsStream, void (*)(ems::_emsStream*)> in(
      ems::_emsStream_createParser(reinterpret_cast<const uint8_t*>(state.data()), static_cast<uint32_t>(state.size())),
      ems::_emsStream_destroy);
  int64_t consid = 0;
  bool activated = true, receiving = true;
  int32_t receive_id = -1;
  ASSERT_EQ(ems::_emsStream_readVarLong(in.get(), &consid), EMS_OK);
  ASSERT_EQ(ems::_emsStream_readBoolean(in.get(), &activated), EMS_OK);
  ASSERT_EQ(ems::_emsStream_readBoolean(in.get(), &receiving), EMS_OK);
  ASSERT_EQ(ems::_emsStream_readInt(in.get(), &receive_id), EMS_OK);
  EXPECT_GT(consid, 0);
  EXPECT_FALSE(receiving);  // nobody was receiving
  EXPECT_EQ(ems::_emsStream_getPosition(in.get()), state.size());
}

// A consumer closed just before its server went: the close request that the old server never
// answered is sent to the new one; a close that was answered is not.
TEST_F(FaultTolerantTest, AConsumerCloseTheOldServerDidNotAnswerIsSentAgainToTheNewOne) {
  ASSERT_EQ(Connect(a_.url() + "," + b_.url()), EMS_OK) << error_;
  ASSERT_EQ(emsConnection_CreateSession(conn_, &session_, EMS_FALSE, EMS_AUTO_ACKNOWLEDGE), EMS_OK);
  ASSERT_EQ(emsDestination_Create(&dest_, EMS_QUEUE, "ft.closing"), EMS_OK);
  emsMsgConsumer answered = 0, pending = 0;
  ASSERT_EQ(emsSession_CreateConsumer(session_, &answered, dest_, nullptr, EMS_FALSE), EMS_OK) << LastError();
  ASSERT_EQ(emsSession_CreateConsumer(session_, &pending, dest_, nullptr, EMS_FALSE), EMS_OK) << LastError();
  ASSERT_EQ(emsMsgConsumer_Close(answered), EMS_OK);
  // The reply to the first close has arrived once a later request is answered.
  emsSession probe = 0;
  ASSERT_EQ(emsConnection_CreateSession(conn_, &probe, EMS_FALSE, EMS_AUTO_ACKNOWLEDGE), EMS_OK);
  a_.SetConsumerCloseReplies(false);
  ASSERT_EQ(emsMsgConsumer_Close(pending), EMS_OK);  // does not wait for the reply
  ASSERT_TRUE(Eventually([&] { return a_.consumer_closes().size() == 2; }));
  const ControlFrameCopy sent_to_a = a_.consumer_closes()[1];

  a_.Stop();
  ASSERT_TRUE(Eventually([&] { return b_.consumer_closes().size() == 1; }));
  const ControlFrameCopy resent = b_.consumer_closes()[0];
  EXPECT_EQ(resent.Number("consid"), sent_to_a.Number("consid"));
  EXPECT_EQ(resent.Number("sessid"), sent_to_a.Number("sessid"));
  EXPECT_NE(resent.response_id, sent_to_a.response_id);  // under a new response id
  EXPECT_GT(resent.response_id, 0);
  // B answers it: nothing is sent a third time after another round trip.
  emsSession later = 0;
  ASSERT_EQ(emsConnection_CreateSession(conn_, &later, EMS_FALSE, EMS_AUTO_ACKNOWLEDGE), EMS_OK) << LastError();
  EXPECT_EQ(b_.consumer_closes().size(), 1u);
}

TEST_F(FaultTolerantTest, AConsumerCloseAnsweredWithAnErrorIsSentAgain) {
  ASSERT_EQ(Connect(a_.url()), EMS_OK) << error_;
  ASSERT_EQ(emsConnection_CreateSession(conn_, &session_, EMS_FALSE, EMS_AUTO_ACKNOWLEDGE), EMS_OK);
  ASSERT_EQ(emsDestination_Create(&dest_, EMS_QUEUE, "ft.refused"), EMS_OK);
  emsMsgConsumer c = 0;
  ASSERT_EQ(emsSession_CreateConsumer(session_, &c, dest_, nullptr, EMS_FALSE), EMS_OK) << LastError();
  a_.SetConsumerCloseReplies(true, 1);
  ASSERT_EQ(emsMsgConsumer_Close(c), EMS_OK);
  ASSERT_TRUE(Eventually([&] { return a_.consumer_closes().size() == 2; }));
  const auto closes = a_.consumer_closes();
  EXPECT_EQ(closes[0].Number("consid"), closes[1].Number("consid"));
  EXPECT_NE(closes[0].response_id, closes[1].response_id);
  EXPECT_EQ(a_.consumers(), 0);  // the second one was answered with OK
  emsSession later = 0;
  ASSERT_EQ(emsConnection_CreateSession(conn_, &later, EMS_FALSE, EMS_AUTO_ACKNOWLEDGE), EMS_OK);
  EXPECT_EQ(a_.consumer_closes().size(), 2u);
}

// The temporary destinations of the connection live on: the switch login names every one that
// was not deleted, numbered per kind, while the servers confirm that they restore them.
TEST_F(FaultTolerantTest, TheSwitchLoginAnnouncesTheTemporaryDestinations) {
  ASSERT_EQ(Connect(a_.url() + "," + b_.url()), EMS_OK) << error_;
  EXPECT_EQ(a_.last_login().Number("newtmp"), 1);
  ASSERT_EQ(emsConnection_CreateSession(conn_, &session_, EMS_FALSE, EMS_AUTO_ACKNOWLEDGE), EMS_OK);
  emsDestination kept_queue = 0, deleted_queue = 0, kept_topic = 0;
  ASSERT_EQ(emsSession_CreateTemporaryQueue(session_, &kept_queue), EMS_OK) << LastError();
  ASSERT_EQ(emsSession_CreateTemporaryQueue(session_, &deleted_queue), EMS_OK) << LastError();
  ASSERT_EQ(emsSession_CreateTemporaryTopic(session_, &kept_topic), EMS_OK) << LastError();
  char queue_name[128] = {}, topic_name[128] = {};
  ASSERT_EQ(emsTempDestination_GetName(kept_queue, queue_name, sizeof queue_name), EMS_OK);
  ASSERT_EQ(emsTempDestination_GetName(kept_topic, topic_name, sizeof topic_name), EMS_OK);
  ASSERT_EQ(emsTempDestination_delete(deleted_queue), EMS_OK) << LastError();

  a_.Stop();
  ASSERT_TRUE(Eventually([&] { return b_.switch_logins() == 1; }));
  const ControlFrameCopy login = b_.last_login();
  EXPECT_EQ(login.Number("newtmp"), 1);
  EXPECT_EQ(login.Text("tmpq0"), std::optional<std::string>(queue_name));
  EXPECT_EQ(login.Text("tmpt0"), std::optional<std::string>(topic_name));
  EXPECT_FALSE(login.Has("tmpq1"));
  EXPECT_FALSE(login.Has("tmpt1"));
  // A consumer on the kept temporary queue is created on the new server.
  emsMsgConsumer c = 0;
  EXPECT_EQ(emsSession_CreateConsumer(session_, &c, kept_queue, nullptr, EMS_FALSE), EMS_OK) << LastError();
  emsDestination_Destroy(kept_queue);
  emsDestination_Destroy(kept_topic);
}

TEST_F(FaultTolerantTest, AServerThatDoesNotRestoreTemporaryDestinationsGetsNoneAnnounced) {
  a_.SetLoginFlags(false, false, false);
  ASSERT_EQ(Connect(a_.url() + "," + b_.url()), EMS_OK) << error_;
  ASSERT_EQ(emsConnection_CreateSession(conn_, &session_, EMS_FALSE, EMS_AUTO_ACKNOWLEDGE), EMS_OK);
  emsDestination temp = 0;
  ASSERT_EQ(emsSession_CreateTemporaryQueue(session_, &temp), EMS_OK) << LastError();
  a_.Stop();
  ASSERT_TRUE(Eventually([&] { return b_.switch_logins() == 1; }));
  const ControlFrameCopy login = b_.last_login();
  EXPECT_EQ(login.Number("newtmp"), 0);
  EXPECT_FALSE(login.Has("tmpq0"));
  emsDestination_Destroy(temp);
}

}  // namespace

