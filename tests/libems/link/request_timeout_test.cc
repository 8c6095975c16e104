// Requests to a server that keeps its replies: every wait ends at the connection's request time-out
// with "Timeout", the request leaves the link's table, and the reply that comes later is dropped.
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "conn/connection.h"
#include "core/object_id.h"
#include "ems/ems.h"
#include "link/link.h"
#include "peer_test_util.h"

namespace {

using namespace ems_peer_test;
using ::testing::HasSubstr;

// The time-out the tests give their connection in place of the 60 s that the login sets.
constexpr int64_t kShortRequestTimeoutMs = 300;

class RequestTimeoutTest : public ServerTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ServerTest::SetUp());
    ASSERT_EQ(ConnectOnce(server_.url(), &conn_), EMS_OK) << LastError();
  }

  void TearDown() override {
    server_.ReleaseHeldRequests();
    if (dest_ != 0) emsDestination_Destroy(dest_);
    if (conn_ != 0) {
      EXPECT_EQ(emsConnection_Close(conn_), EMS_OK);
    }
  }

  // The connection's record (one reference, dropped by the caller).
  ems::_emsConnection* Record() {
    ems::_emsConnection* c = nullptr;
    return ems::GetObject(conn_, ems::kObjConnection, &c, false, false) == EMS_OK ? c : nullptr;
  }

  void ShortenRequestTimeout() {
    ems::_emsConnection* c = Record();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->requestTimeout, 60000);  // what the login set
    c->requestTimeout = kShortRequestTimeoutMs;
    ems::_emsObjectId_ReleaseEx(c, false);
  }

  size_t PendingRequests() {
    ems::_emsConnection* c = Record();
    if (c == nullptr) return 0;
    size_t n = 0;
    {
      std::lock_guard<ems::_emsMutex> g(c->link->lock);
      n = c->link->responses.size();
    }
    ems::_emsObjectId_ReleaseEx(c, false);
    return n;
  }

  // Runs `call` on a thread of its own and gives its status with the thread's error text. A call
  // still waiting after 30 s fails the test; dropping the server's connections then ends it.
  ems_status Bounded(const std::function<ems_status()>& call, std::string* text) {
    std::promise<std::pair<ems_status, std::string>> done;
    auto result = done.get_future();
    std::thread t([&] {
      emsErrorContext ctx = 0;
      emsErrorContext_Create(&ctx);
      ems_status st = call();
      done.set_value({st, LastError()});
      emsErrorContext_Close(ctx);
    });
    if (result.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      ADD_FAILURE() << "the request still waits after 30 s";
      server_.DropConnections();
    }
    t.join();
    auto [st, error] = result.get();
    *text = error;
    return st;
  }

  emsConnection conn_ = 0;
  emsDestination dest_ = 0;
};

TEST_F(RequestTimeoutTest, EveryKindOfRequestEndsWithTimeoutAndItsLateReplyIsDropped) {
  ASSERT_EQ(emsDestination_Create(&dest_, EMS_QUEUE, "timeout.queue"), EMS_OK);
  emsSession session = 0;
  ASSERT_EQ(emsConnection_CreateSession(conn_, &session, EMS_FALSE, EMS_AUTO_ACKNOWLEDGE), EMS_OK);
  emsMsgProducer persistent = 0;
  ASSERT_EQ(emsSession_CreateProducer(session, &persistent, dest_), EMS_OK) << LastError();
  ASSERT_NO_FATAL_FAILURE(ShortenRequestTimeout());

  struct Case {
    const char* what;
    int frame_type;  // of the request the server receives
    std::function<ems_status()> call;
  } cases[] = {
      {"create session", 16,
       [&] {
         emsSession s = 0;
         return emsConnection_CreateSession(conn_, &s, EMS_FALSE, EMS_AUTO_ACKNOWLEDGE);
       }},
      {"start", 14, [&] { return emsConnection_Start(conn_); }},
      {"create producer", 23,
       [&] {
         emsMsgProducer p = 0;
         return emsSession_CreateProducer(session, &p, dest_);
       }},
      {"persistent send", 3,
       [&] {
         emsTextMsg m = nullptr;
         emsTextMsg_Create(&m);
         emsTextMsg_SetText(m, "kept");
         ems_status st = emsMsgProducer_Send(persistent, m);
         emsMsg_Destroy(m);
         return st;
       }},
      {"create consumer", 21,
       [&] {
         emsMsgConsumer c = 0;
         return emsSession_CreateConsumer(session, &c, dest_, nullptr, EMS_FALSE);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int before = server_.requests_of_type(c.frame_type);
    server_.SetMode(EmsTestServer::Mode::kHoldRequests);
    std::string text;
    EXPECT_EQ(Bounded(c.call, &text), EMS_TIMEOUT);
    EXPECT_THAT(text, HasSubstr("Timeout"));
    EXPECT_EQ(server_.requests_of_type(c.frame_type), before + 1);  // it was sent, and not answered
    EXPECT_EQ(PendingRequests(), 0u);

    // The reply comes after all; the client drops it and goes on answering the next request.
    server_.ReleaseHeldRequests();
    EXPECT_EQ(Bounded(c.call, &text), EMS_OK) << text;
    EXPECT_EQ(PendingRequests(), 0u);
  }
  ems_bool gone = EMS_TRUE;
  ASSERT_EQ(emsConnection_IsDisconnected(conn_, &gone), EMS_OK);
  EXPECT_FALSE(gone);
}

TEST_F(RequestTimeoutTest, CloseOfAServerThatKeepsItsRepliesEndsToo) {
  emsSession session = 0;
  ASSERT_EQ(emsConnection_CreateSession(conn_, &session, EMS_FALSE, EMS_AUTO_ACKNOWLEDGE), EMS_OK);
  ASSERT_NO_FATAL_FAILURE(ShortenRequestTimeout());
  server_.SetMode(EmsTestServer::Mode::kHoldRequests);
  std::string text;
  EXPECT_EQ(Bounded([&] { return emsSession_Close(session); }, &text), EMS_TIMEOUT);
  EXPECT_THAT(text, HasSubstr("Timeout"));
  // The close request's reply never comes either; the connection closes all the same.
  EXPECT_EQ(Bounded([&] { return emsConnection_Close(conn_); }, &text), EMS_OK) << text;
  EXPECT_EQ(server_.requests_of_type(13), 1);
  conn_ = 0;
}

}  // namespace

namespace {

TEST_F(RequestTimeoutTest, CloseWakesTheRequestsThatWaitInsteadOfWaitingForTheirLocks) {
  emsSession session = 0;
  ASSERT_EQ(emsConnection_CreateSession(conn_, &session, EMS_FALSE, EMS_AUTO_ACKNOWLEDGE), EMS_OK);
  ASSERT_EQ(emsDestination_Create(&dest_, EMS_QUEUE, "close.queue"), EMS_OK);
  server_.SetMode(EmsTestServer::Mode::kHoldRequests);
  // A producer creation waits for its reply (with the full 60 s) and holds its session meanwhile.
  std::promise<ems_status> created;
  std::thread creator([&] {
    emsErrorContext ctx = 0;
    emsErrorContext_Create(&ctx);
    emsMsgProducer p = 0;
    created.set_value(emsSession_CreateProducer(session, &p, dest_));
    emsErrorContext_Close(ctx);
  });
  ASSERT_TRUE(Eventually([&] { return server_.requests_of_type(23) == 1; }));
  // The close's own requests get no reply either; they end at the (shortened) time-out.
  ASSERT_NO_FATAL_FAILURE(ShortenRequestTimeout());
  std::string text;
  EXPECT_EQ(Bounded([&] { return emsConnection_Close(conn_); }, &text), EMS_OK) << text;
  conn_ = 0;
  auto result = created.get_future();
  EXPECT_EQ(result.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  creator.join();
  EXPECT_NE(result.get(), EMS_OK);
}

}  // namespace
