// What the server's login reply and its unasked frames make the client do, against the test EMS
// server on loopback: the non-persistent send mode and "secure" decide which sends wait, a flow
// request is answered with the flow response, and an asynchronous command sets the client trace
// and the server clock.
#include <cstdio>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ems/ems.h"
#include "ems/message.h"
#include "peer_test_util.h"
#include "sys/clock.h"

namespace {

using namespace ems_peer_test;
using ::testing::HasSubstr;

class ServerCommandsTest : public ServerTest {
 protected:
  void TearDown() override {
    if (conn_ != 0) {
      EXPECT_EQ(emsConnection_Close(conn_), EMS_OK);
    }
    if (queue_ != 0) emsDestination_Destroy(queue_);
  }

  void ConnectWithSession() {
    ASSERT_EQ(ConnectOnce(server_.url(), &conn_), EMS_OK) << LastError();
    ASSERT_EQ(emsConnection_CreateSession(conn_, &session_, EMS_FALSE, EMS_AUTO_ACKNOWLEDGE), EMS_OK);
  }

  // Sends one text message to `dest` with `mode` and waits until the server logged it.
  void Send(emsDestination dest, int32_t mode, const char* text) {
    emsMsgProducer p = 0;
    ASSERT_EQ(emsSession_CreateProducer(session_, &p, dest), EMS_OK) << LastError();
    ASSERT_EQ(emsMsgProducer_SetDeliveryMode(p, mode), EMS_OK);
    emsTextMsg m = nullptr;
    ASSERT_EQ(emsTextMsg_Create(&m), EMS_OK);
    ASSERT_EQ(emsTextMsg_SetText(m, text), EMS_OK);
    ASSERT_EQ(emsMsgProducer_Send(p, m), EMS_OK) << LastError();
    emsMsg_Destroy(m);
    ASSERT_EQ(emsMsgProducer_Close(p), EMS_OK);
    ASSERT_TRUE(server_.WaitForLines(++logged_, 10000));
  }

  // One request with its reply: every frame the server wrote before it has been read by then.
  void RoundTrip() {
    emsSession s = 0;
    ASSERT_EQ(emsConnection_CreateSession(conn_, &s, EMS_FALSE, EMS_AUTO_ACKNOWLEDGE), EMS_OK);
    ASSERT_EQ(emsSession_Close(s), EMS_OK);
  }

  emsConnection conn_ = 0;
  emsSession session_ = 0;
  emsDestination queue_ = 0;
  size_t logged_ = 0;
};

TEST_F(ServerCommandsTest, NonPersistentSendsWaitAsTheServersSendModeAndSecureFlagSay) {
  struct Case {
    const char* what;
    int npsmd;  // -1: not announced
    bool secure;
    bool named_waits;      // a send to a queue of its own name
    bool temporary_waits;  // a send to a temporary queue
  } cases[] = {
      {"not announced", -1, false, false, false},
      {"not announced, secure", -1, true, true, true},
      {"1: always", 1, false, true, true},
      {"2: never, even secure", 2, true, false, false},
      {"3: temporary destinations", 3, false, false, true},
      {"4: when secure", 4, false, false, false},
      {"5: temporary destinations", 5, false, false, true},
      {"5: secure", 5, true, true, true},
  };
  ASSERT_EQ(emsDestination_Create(&queue_, EMS_QUEUE, "np.queue"), EMS_OK);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    server_.SetNonPersistentSendMode(c.npsmd);
    server_.SetSecure(c.secure);
    ASSERT_NO_FATAL_FAILURE(ConnectWithSession());
    emsTemporaryQueue temporary = 0;
    ASSERT_EQ(emsSession_CreateTemporaryQueue(session_, &temporary), EMS_OK) << LastError();

    int before = server_.waiting_messages();
    ASSERT_NO_FATAL_FAILURE(Send(queue_, EMS_NON_PERSISTENT, "named"));
    EXPECT_EQ(server_.waiting_messages() - before, c.named_waits ? 1 : 0);
    before = server_.waiting_messages();
    ASSERT_NO_FATAL_FAILURE(Send(temporary, EMS_NON_PERSISTENT, "temporary"));
    EXPECT_EQ(server_.waiting_messages() - before, c.temporary_waits ? 1 : 0);
    // Whatever the mode: reliable sends never wait, persistent ones always do.
    before = server_.waiting_messages();
    ASSERT_NO_FATAL_FAILURE(Send(queue_, EMS_RELIABLE, "reliable"));
    ASSERT_NO_FATAL_FAILURE(Send(queue_, EMS_PERSISTENT, "persistent"));
    EXPECT_EQ(server_.waiting_messages() - before, 1);

    ASSERT_EQ(emsConnection_Close(conn_), EMS_OK);
    conn_ = 0;
  }
}

TEST_F(ServerCommandsTest, AFlowRequestIsAnsweredWithTheFlowResponse) {
  ASSERT_NO_FATAL_FAILURE(ConnectWithSession());
  server_.SendFlowRequest();
  ASSERT_NO_FATAL_FAILURE(RoundTrip());
  EXPECT_EQ(server_.flow_responses(), 1);
  server_.SendFlowRequest();
  server_.SendFlowRequest();
  ASSERT_NO_FATAL_FAILURE(RoundTrip());
  EXPECT_EQ(server_.flow_responses(), 3);
}

TEST_F(ServerCommandsTest, AnAsynchronousCommandSetsTheClientTraceAndTheServerClock) {
  ASSERT_NO_FATAL_FAILURE(ConnectWithSession());
  ASSERT_EQ(emsDestination_Create(&queue_, EMS_QUEUE, "clock.queue"), EMS_OK);
  // Before the command: no trace, the local clock.
  const int64_t local = ems::_ems_GetCurrentTimeMilliseconds();
  ASSERT_NO_FATAL_FAILURE(Send(queue_, EMS_PERSISTENT, "before"));
  EXPECT_LT(server_.last_message_timestamp(), local + 600000);

  const int64_t server_time = ems::_ems_GetCurrentTimeMilliseconds() + 3600000;  // an hour ahead
  server_.SendAsyncCommand(1, server_time);
  ASSERT_NO_FATAL_FAILURE(RoundTrip());
  ::testing::internal::CaptureStdout();
  emsTemporaryQueue temporary = 0;
  EXPECT_EQ(emsSession_CreateTemporaryQueue(session_, &temporary), EMS_OK);
  std::fflush(stdout);
  EXPECT_THAT(::testing::internal::GetCapturedStdout(), HasSubstr("Create TemporaryQueue conn="));
  // Messages are stamped with the server's clock from now on.
  ASSERT_NO_FATAL_FAILURE(Send(queue_, EMS_PERSISTENT, "after"));
  EXPECT_GE(server_.last_message_timestamp(), server_time);
  EXPECT_LT(server_.last_message_timestamp(), server_time + 600000);
}

}  // namespace
