// Consumers, receive and the requestor against the test EMS server on loopback.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <vector>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "conn/connection.h"
#include "consumer/consumer.h"
#include "core/object_id.h"
#include "ems/ems.h"
#include "ems/message.h"
#include "ems_test_server.h"
#include "sys/clock.h"

namespace {

using quarion::testpeers::EmsTestServer;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::string LastError() {
  const char* text = nullptr;
  emsErrorContext_GetLastErrorString(0, &text);
  return text != nullptr ? text : "";
}

// Waits (bounded) until `done` holds; never asserts on time.
template <class Pred>
bool Eventually(Pred done) {
  for (int i = 0; i < 2000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// True once a receiver waits for a message on the session.
bool ReceiverWaits(emsSession session) {
  ems::_emsSession* s = nullptr;
  if (ems::GetObject(session, ems::kObjSession, &s, false, false) != EMS_OK) return false;
  bool waits = Eventually([&] {
    s->dispatchLock.Lock();
    bool owner = s->dispatchOwner != nullptr;
    s->dispatchLock.Unlock();
    return owner;
  });
  ems::_emsObjectId_ReleaseEx(s, false);
  return waits;
}

std::string TextOf(emsMsg m) {
  const char* text = nullptr;
  EXPECT_EQ(emsTextMsg_GetText(m, &text), EMS_OK);
  return text != nullptr ? text : "";
}

// Runs `call` on a thread of its own (with its own error context); Join gives its status, the
// text of the received message (if any) and the thread's last error text.
class OnOtherThread {
 public:
  explicit OnOtherThread(std::function<ems_status(emsMsg*)> call)
      : thread_([this, call = std::move(call)] {
          emsErrorContext ctx = 0;
          emsErrorContext_Create(&ctx);
          emsMsg m = nullptr;
          status_ = call(&m);
          error_ = LastError();
          if (m != nullptr) {
            text_ = TextOf(m);
            emsMsg_Destroy(m);
          }
        }) {}
  ~OnOtherThread() {
    if (thread_.joinable()) thread_.join();
  }
  ems_status Join() {
    thread_.join();
    return status_;
  }
  const std::string& text() const { return text_; }
  const std::string& error() const { return error_; }

 private:
  ems_status status_ = EMS_OK;
  std::string text_;
  std::string error_;
  std::thread thread_;
};

class ConsumerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    emsErrorContext ctx = 0;
    ASSERT_EQ(emsErrorContext_Create(&ctx), EMS_OK);
    ASSERT_TRUE(server_.Start());
  }
  void TearDown() override {
    for (emsConnection c : conns_) emsConnection_Close(c);
    for (emsDestination d : dests_) emsDestination_Destroy(d);
  }

  emsConnection Connect(bool start = true) {
    emsConnectionFactory f = emsConnectionFactory_Create();
    EXPECT_EQ(emsConnectionFactory_SetServerURL(f, server_.url().c_str()), EMS_OK);
    EXPECT_EQ(emsConnectionFactory_SetConnectAttemptCount(f, 1), EMS_OK);
    emsConnection conn = 0;
    EXPECT_EQ(emsConnectionFactory_CreateConnection(f, &conn, "admin", ""), EMS_OK) << LastError();
    emsConnectionFactory_Destroy(f);
    if (start) {
      EXPECT_EQ(emsConnection_Start(conn), EMS_OK);
    }
    conns_.push_back(conn);
    return conn;
  }
  emsSession Session(emsConnection conn) {
    emsSession s = 0;
    EXPECT_EQ(emsConnection_CreateSession(conn, &s, EMS_FALSE, EMS_AUTO_ACKNOWLEDGE), EMS_OK) << LastError();
    return s;
  }
  emsDestination Dest(emsDestinationType type, const char* name) {
    emsDestination d = 0;
    EXPECT_EQ(emsDestination_Create(&d, type, name), EMS_OK);
    dests_.push_back(d);
    return d;
  }
  emsMsgConsumer Consumer(emsSession s, emsDestination d) {
    emsMsgConsumer c = 0;
    EXPECT_EQ(emsSession_CreateConsumer(s, &c, d, nullptr, EMS_FALSE), EMS_OK) << LastError();
    return c;
  }
  // Sends a text message; `sent` (optional) gets the message's expiration stamp.
  void SendText(emsSession s, emsDestination d, const char* text, int priority = 4, int64_t ttl = 0,
                int64_t* expiration = nullptr) {
    emsMsgProducer p = 0;
    ASSERT_EQ(emsSession_CreateProducer(s, &p, d), EMS_OK) << LastError();
    emsMsg m = nullptr;
    ASSERT_EQ(emsTextMsg_Create(&m), EMS_OK);
    ASSERT_EQ(emsTextMsg_SetText(m, text), EMS_OK);
    ASSERT_EQ(emsMsgProducer_SendToDestinationEx(p, d, m, EMS_PERSISTENT, priority, ttl), EMS_OK) << LastError();
    if (expiration != nullptr) emsMsg_GetExpiration(m, expiration);
    emsMsg_Destroy(m);
    emsMsgProducer_Close(p);
  }
  // True once the server delivered `count` messages and the client's reader has filed them: one
  // more round trip on the connection of `s`, whose reply comes after the deliveries.
  bool Filed(int count, emsSession s, emsDestination d) {
    if (!Eventually([&] { return server_.deliveries() == count; })) return false;
    emsMsgProducer p = 0;
    if (emsSession_CreateProducer(s, &p, d) != EMS_OK) return false;
    return emsMsgProducer_Close(p) == EMS_OK;
  }
  // Receives one text within 10 s.
  std::string ReceiveText(emsMsgConsumer c) {
    emsMsg m = nullptr;
    ems_status st = emsMsgConsumer_ReceiveTimeout(c, &m, 10000);
    EXPECT_EQ(st, EMS_OK) << LastError();
    if (st != EMS_OK) return "";
    std::string text = TextOf(m);
    emsMsg_Destroy(m);
    return text;
  }

  EmsTestServer server_{"admin", ""};
  std::vector<emsConnection> conns_;
  std::vector<emsDestination> dests_;
};

TEST_F(ConsumerTest, ReceiveTimeoutZeroWaitsForTheMessageAPositiveOneRunsOutANegativeOneIsRefused) {
  emsConnection conn = Connect();
  emsSession rs = Session(conn);
  emsSession ss = Session(conn);
  emsDestination q = Dest(EMS_QUEUE, "q.timeouts");
  emsMsgConsumer c = Consumer(rs, q);

  emsMsg m = reinterpret_cast<emsMsg>(1);
  EXPECT_EQ(emsMsgConsumer_ReceiveTimeout(c, &m, -1), EMS_INVALID_ARG);
  EXPECT_THAT(LastError(), HasSubstr("Negative timeout."));
  EXPECT_EQ(m, nullptr);

  m = reinterpret_cast<emsMsg>(1);
  EXPECT_EQ(emsMsgConsumer_ReceiveTimeout(c, &m, 100), EMS_TIMEOUT);
  EXPECT_EQ(m, nullptr);

  OnOtherThread receiver([&](emsMsg* r) { return emsMsgConsumer_ReceiveTimeout(c, r, 0); });
  ASSERT_TRUE(ReceiverWaits(rs));
  SendText(ss, q, "worth the wait");
  EXPECT_EQ(receiver.Join(), EMS_OK);
  EXPECT_EQ(receiver.text(), "worth the wait");
  EXPECT_EQ(emsMsgConsumer_Close(c), EMS_OK);
  EXPECT_TRUE(Eventually([&] { return server_.consumers() == 0; }));
}

TEST_F(ConsumerTest, AHigherPriorityIsReceivedFirstThenTheOrderOfSending) {
  emsConnection conn = Connect(/*start=*/false);
  emsSession rs = Session(conn);
  emsSession ss = Session(conn);
  emsDestination q = Dest(EMS_QUEUE, "q.order");
  emsMsgConsumer c = Consumer(rs, q);
  SendText(ss, q, "first", 4);
  SendText(ss, q, "second", 4);
  SendText(ss, q, "urgent", 8);
  ASSERT_TRUE(Filed(3, ss, q));
  ASSERT_EQ(emsConnection_Start(conn), EMS_OK);
  EXPECT_EQ(ReceiveText(c), "urgent");
  EXPECT_EQ(ReceiveText(c), "first");
  EXPECT_EQ(ReceiveText(c), "second");
  emsMsgConsumer_Close(c);
}

// An expired message is skipped, except by a consumer of "$sys.undelivered", which collects them.
TEST_F(ConsumerTest, AnExpiredMessageIsSkippedAndTheReceiveGoesOn) {
  for (const char* queue : {"q.expiry", "$sys.undelivered"}) {
    SCOPED_TRACE(queue);
    const bool keeps_expired = std::string(queue) == "$sys.undelivered";
    emsConnection conn = Connect();
    emsSession s = Session(conn);
    emsDestination q = Dest(EMS_QUEUE, queue);
    int64_t expiration = 0;
    SendText(s, q, "stale", 4, 1, &expiration);
    ASSERT_GT(expiration, 0);
    ASSERT_TRUE(Eventually([&] { return ems::_ems_GetCurrentTimeMilliseconds() > expiration; }));
    SendText(s, q, "fresh");
    emsMsgConsumer c = Consumer(s, q);  // the server hands it both stored messages
    if (keeps_expired) {
      EXPECT_EQ(ReceiveText(c), "stale");
    }
    EXPECT_EQ(ReceiveText(c), "fresh");
    emsMsg m = nullptr;
    EXPECT_EQ(emsMsgConsumer_ReceiveTimeout(c, &m, 100), EMS_TIMEOUT);
    emsMsgConsumer_Close(c);
  }
}

TEST_F(ConsumerTest, ASecondReceiverOnTheSameSessionIsRefused) {
  emsConnection conn = Connect();
  emsSession s = Session(conn);
  emsMsgConsumer first = Consumer(s, Dest(EMS_QUEUE, "q.one"));
  emsMsgConsumer second = Consumer(s, Dest(EMS_QUEUE, "q.two"));
  OnOtherThread receiver([&](emsMsg* r) { return emsMsgConsumer_Receive(first, r); });
  ASSERT_TRUE(ReceiverWaits(s));
  emsMsg m = nullptr;
  EXPECT_EQ(emsMsgConsumer_ReceiveTimeout(second, &m, 100), EMS_ILLEGAL_STATE);
  EXPECT_THAT(LastError(), HasSubstr("Illegal use of receive API from multiple threads"));
  EXPECT_EQ(emsMsgConsumer_Close(first), EMS_OK);
  EXPECT_EQ(receiver.Join(), EMS_INTR);
  emsMsgConsumer_Close(second);
}

// Closing the consumer or its session from another thread wakes the waiting receiver with 51.
TEST_F(ConsumerTest, CloseFromAnotherThreadWakesTheReceiver) {
  for (bool close_session : {false, true}) {
    SCOPED_TRACE(close_session ? "session" : "consumer");
    emsConnection conn = Connect();
    emsSession s = Session(conn);
    emsMsgConsumer c = Consumer(s, Dest(EMS_TOPIC, "t.close"));
    OnOtherThread receiver([&](emsMsg* r) { return emsMsgConsumer_ReceiveTimeout(c, r, 0); });
    ASSERT_TRUE(ReceiverWaits(s));
    EXPECT_EQ(close_session ? emsSession_Close(s) : emsMsgConsumer_Close(c), EMS_OK);
    EXPECT_EQ(receiver.Join(), EMS_INTR);
    EXPECT_THAT(receiver.error(), HasSubstr("Another thread closed this consumer or session."));
    emsMsg m = nullptr;
    EXPECT_EQ(emsMsgConsumer_ReceiveTimeout(c, &m, 100), close_session ? EMS_ILLEGAL_STATE : EMS_INVALID_ARG);
    emsMsgConsumer_Close(c);
  }
}

// A lost server link closes the session: the waiting receiver wakes with 51 and the text of the
// loss, and the queued messages are dropped at once (they hold the consumer and the session).
TEST_F(ConsumerTest, ALostLinkWakesTheReceiverAndEmptiesTheQueues) {
  emsConnection conn = Connect(/*start=*/false);
  emsSession rs = Session(conn);
  emsSession ss = Session(conn);
  emsDestination q = Dest(EMS_QUEUE, "q.lost");
  emsMsgConsumer queued = Consumer(ss, q);
  SendText(ss, q, "never taken");
  ASSERT_TRUE(Filed(1, ss, q));
  ems::_emsMsgConsumer* record = nullptr;
  ASSERT_EQ(ems::GetObject(queued, ems::kObjConsumer, &record, false, false), EMS_OK);
  auto queued_count = [&] {
    std::lock_guard<ems::_emsMutex> g(record->_session->localLock);
    return record->msgQueue.count();
  };
  EXPECT_EQ(queued_count(), 1);

  emsMsgConsumer waiting = Consumer(rs, Dest(EMS_TOPIC, "t.lost"));
  OnOtherThread receiver([&](emsMsg* r) { return emsMsgConsumer_Receive(waiting, r); });
  ASSERT_TRUE(ReceiverWaits(rs));
  server_.DropConnections();
  EXPECT_EQ(receiver.Join(), EMS_INTR);
  EXPECT_THAT(receiver.error(), HasSubstr("Connection has been terminated"));
  EXPECT_EQ(queued_count(), 0);
  ems::_emsObjectId_ReleaseEx(record, false);
  EXPECT_EQ(emsMsgConsumer_Close(queued), EMS_OK);
  EXPECT_EQ(emsMsgConsumer_Close(waiting), EMS_OK);
}

TEST_F(ConsumerTest, ATracingConnectionWritesTheConsumerLines) {
  server_.SetClientTrace(1);
  emsConnection conn = Connect();
  emsSession s = Session(conn);
  emsDestination q = Dest(EMS_QUEUE, "q.traced");
  ::testing::internal::CaptureStdout();
  emsMsgConsumer c = Consumer(s, q);
  SendText(s, q, "seen");
  EXPECT_EQ(ReceiveText(c), "seen");
  emsMsg m = nullptr;
  EXPECT_EQ(emsMsgConsumer_ReceiveTimeout(c, &m, 1), EMS_TIMEOUT);
  emsMsgConsumer_Close(c);
  std::fflush(stdout);
  const std::string out = ::testing::internal::GetCapturedStdout();
  for (const char* line :
       {"Session Create Consumer conn=", " dest=q.traced type=Queue msgsel=[{not set}] nolocal=false",
        "post msg conn=", "before ReceiveTimeout conn=", " timeout=10000", "after ReceiveTimeout conn=",
        "auto acknowledge conn=", "exception=none", " timeout=1 no msg received", "Consumer Close conn="}) {
    EXPECT_THAT(out, HasSubstr(line));
  }
}

TEST_F(ConsumerTest, ATopicMessageReachesEveryConsumerOfIt) {
  emsConnection conn = Connect();
  emsSession s1 = Session(conn);
  emsSession s2 = Session(conn);
  emsDestination t = Dest(EMS_TOPIC, "t.fanout");
  emsMsgConsumer c1 = Consumer(s1, t);
  emsMsgConsumer c2 = Consumer(s2, t);
  SendText(s1, t, "to all");
  EXPECT_EQ(ReceiveText(c1), "to all");
  EXPECT_EQ(ReceiveText(c2), "to all");
  emsMsgConsumer_Close(c1);
  emsMsgConsumer_Close(c2);
}

TEST_F(ConsumerTest, CreateConsumerRefusesMissingAndWrongArguments) {
  emsConnection conn = Connect();
  emsSession s = Session(conn);
  emsDestination q = Dest(EMS_QUEUE, "q.args");
  emsDestination gone = 0;
  ASSERT_EQ(emsDestination_Create(&gone, EMS_QUEUE, "q.gone"), EMS_OK);
  emsDestination_Destroy(gone);
  struct Case {
    const char* name;
    emsSession session;
    bool out;
    emsDestination dest;
    const char* selector;
    ems_status status;
    const char* text;
  };
  const Case cases[] = {
      {"no destination", s, true, 0, nullptr, EMS_INVALID_DESTINATION, "Destination is null."},
      {"no out-parameter", s, false, q, nullptr, EMS_INVALID_ARG, "Invalid consumer."},
      {"not a session", q, true, q, nullptr, EMS_INVALID_ARG, "Invalid session."},
      {"destroyed destination", s, true, gone, nullptr, EMS_INVALID_DESTINATION, "Invalid destination."},
      {"selector", s, true, q, "a = 1", EMS_INVALID_SELECTOR, "Invalid selector"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    emsMsgConsumer consumer = 0;
    EXPECT_EQ(emsSession_CreateConsumer(c.session, c.out ? &consumer : nullptr, c.dest, c.selector, EMS_FALSE),
              c.status);
    EXPECT_THAT(LastError(), HasSubstr(c.text));
    EXPECT_EQ(consumer, 0u);
  }
  EXPECT_EQ(server_.requests_of_type(21), 0);
}

// A server that asks for compliant consumers learns, when a consumer closes, the sequence ids of
// its messages that were delivered and not acknowledged; other servers get no such list.
TEST_F(ConsumerTest, ACompliantConsumersServerGetsTheUnacknowledgedSequenceIdsOnClose) {
  for (bool compliant : {false, true}) {
    SCOPED_TRACE(compliant);
    server_.SetLoginFlags(false, true, compliant);
    emsConnection conn = Connect();
    emsSession s = 0;
    ASSERT_EQ(emsConnection_CreateSession(conn, &s, EMS_FALSE, EMS_CLIENT_ACKNOWLEDGE), EMS_OK) << LastError();
    emsDestination q = Dest(EMS_QUEUE, compliant ? "q.compliant" : "q.plain");
    emsMsgConsumer c = Consumer(s, q);
    SendText(s, q, "not acknowledged");
    emsMsg m = nullptr;
    ASSERT_EQ(emsMsgConsumer_ReceiveTimeout(c, &m, 10000), EMS_OK) << LastError();
    const int64_t seq = m->sequenceID;
    EXPECT_GT(seq, 0);
    emsMsg_Destroy(m);
    const size_t before = server_.consumer_closes().size();
    ASSERT_EQ(emsMsgConsumer_Close(c), EMS_OK);
    ASSERT_TRUE(Eventually([&] { return server_.consumer_closes().size() == before + 1; }));
    const auto close = server_.consumer_closes().back();
    if (compliant) {
      EXPECT_EQ(quarion::testpeers::ReadLongList(close.Text("dlist").value_or("")), std::vector<int64_t>{seq});
    } else {
      EXPECT_FALSE(close.Has("dlist"));
    }
    EXPECT_EQ(close.Text("ds"), std::optional<std::string>(""));
  }
}

// A close that carries the unacknowledged messages waits for the server's reply; it ends when the
// link goes.
TEST_F(ConsumerTest, ACloseWithUnacknowledgedMessagesWaitsForTheReply) {
  server_.SetLoginFlags(false, true, true);
  emsConnection conn = Connect();
  emsSession s = 0;
  ASSERT_EQ(emsConnection_CreateSession(conn, &s, EMS_FALSE, EMS_CLIENT_ACKNOWLEDGE), EMS_OK) << LastError();
  emsDestination q = Dest(EMS_QUEUE, "q.waiting.close");
  emsMsgConsumer c = Consumer(s, q);
  SendText(s, q, "pending");
  EXPECT_EQ(ReceiveText(c), "pending");
  server_.SetConsumerCloseReplies(false);
  std::atomic<bool> returned{false};
  OnOtherThread closer([&](emsMsg*) {
    ems_status st = emsMsgConsumer_Close(c);
    returned = true;
    return st;
  });
  ASSERT_TRUE(Eventually([&] { return server_.consumer_closes().size() == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(returned.load());  // still waiting for the reply that never comes
  server_.DropConnections();
  EXPECT_EQ(closer.Join(), EMS_OK);
}

TEST_F(ConsumerTest, ATemporaryDestinationOfAnotherConnectionIsRefused) {
  emsConnection owner = Connect();
  emsConnection other = Connect();
  emsDestination temp = 0;
  ASSERT_EQ(emsSession_CreateTemporaryQueue(Session(owner), &temp), EMS_OK) << LastError();
  emsMsgConsumer c = 0;
  EXPECT_EQ(emsSession_CreateConsumer(Session(other), &c, temp, nullptr, EMS_FALSE), EMS_INVALID_DESTINATION);
  EXPECT_THAT(LastError(), HasSubstr("Not a valid temporary destination"));
  EXPECT_EQ(emsSession_CreateConsumer(Session(owner), &c, temp, nullptr, EMS_FALSE), EMS_OK) << LastError();
  EXPECT_EQ(emsMsgConsumer_Close(c), EMS_OK);
  emsDestination_Destroy(temp);
}

// A consumer the server wants to feed by multicast, with no daemon to be reached and a server that
// names no other way, is refused and closed again.
TEST_F(ConsumerTest, AConsumerTheServerWantsOnMulticastIsRefusedAndClosed) {
  server_.SetConsumerMulticast(true, "tcp://127.0.0.1:1");
  emsConnection conn = Connect();
  emsSession s = Session(conn);
  emsMsgConsumer c = 0;
  EXPECT_EQ(emsSession_CreateConsumer(s, &c, Dest(EMS_TOPIC, "t.multicast"), nullptr, EMS_FALSE), EMS_EXCEPTION);
  EXPECT_THAT(LastError(), HasSubstr("Could not connect to the multicast daemon at tcp://127.0.0.1:1,tcp://127.0.0.1:1"));
  EXPECT_EQ(c, 0u);
  EXPECT_TRUE(Eventually([&] { return server_.requests_of_type(22) == 1 && server_.consumers() == 0; }));
}

TEST_F(ConsumerTest, WithProtocolVersionThreeAReceiveStartsTheDelayedConsumer) {
  server_.SetProtocolVersion(3);
  emsConnection conn = Connect();
  emsSession s = Session(conn);
  emsDestination q = Dest(EMS_QUEUE, "q.delayed");
  SendText(s, q, "held back");
  emsMsgConsumer c = Consumer(s, q);
  EXPECT_EQ(server_.deliveries(), 0);
  EXPECT_EQ(ReceiveText(c), "held back");
  EXPECT_EQ(server_.requests_of_type(27), 1);
  emsMsgConsumer_Close(c);
}

// A responder on its own connection answers every request on `queue` with two messages to the
// reply-to destination: "first:<text>" and then "second:<text>".
class Responder {
 public:
  Responder(ConsumerTest* test, emsConnection conn, const char* queue) : conn_(conn), queue_(queue) {
    emsConnection_CreateSession(conn_, &session_, EMS_FALSE, EMS_AUTO_ACKNOWLEDGE);
    emsDestination_Create(&dest_, EMS_QUEUE, queue_);
    emsSession_CreateConsumer(session_, &consumer_, dest_, nullptr, EMS_FALSE);
    (void)test;
    thread_ = std::thread([this] { Run(); });
  }
  ~Responder() {
    emsMsgConsumer_Close(consumer_);
    thread_.join();
    emsSession_Close(session_);
    emsDestination_Destroy(dest_);
  }
  std::string reply_to() const {
    std::lock_guard<std::mutex> g(mu_);
    return reply_to_;
  }

 private:
  void Run() {
    emsErrorContext ctx = 0;
    emsErrorContext_Create(&ctx);
    for (;;) {
      emsMsg request = nullptr;
      if (emsMsgConsumer_Receive(consumer_, &request) != EMS_OK) return;
      emsDestinationType type = EMS_UNKNOWN;
      const char* name = nullptr;
      emsMsg_GetReplyToName(request, &type, &name);
      {
        std::lock_guard<std::mutex> g(mu_);
        reply_to_ = name != nullptr ? name : "";
      }
      emsDestination reply_dest = 0;
      emsDestination_Create(&reply_dest, type, name);
      emsMsgProducer p = 0;
      emsSession_CreateProducer(session_, &p, reply_dest);
      const std::string text = TextOf(request);
      for (const char* which : {"first:", "second:"}) {
        emsMsg reply = nullptr;
        emsTextMsg_Create(&reply);
        emsTextMsg_SetText(reply, (which + text).c_str());
        emsMsgProducer_Send(p, reply);
        emsMsg_Destroy(reply);
      }
      emsMsgProducer_Close(p);
      emsDestination_Destroy(reply_dest);
      emsMsg_Destroy(request);
    }
  }

  emsConnection conn_;
  const char* queue_;
  emsSession session_ = 0;
  emsDestination dest_ = 0;
  emsMsgConsumer consumer_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::string reply_to_;
};

TEST_F(ConsumerTest, TheRequestorReturnsTheFirstMessageOnItsTemporaryDestination) {
  Responder responder(this, Connect(), "svc.echo");
  emsConnection conn = Connect();
  emsSession s = Session(conn);
  emsDestination q = Dest(EMS_QUEUE, "svc.echo");
  emsMsgRequestor r = 0;
  ASSERT_EQ(emsMsgRequestor_Create(s, &r, q), EMS_OK) << LastError();
  for (const char* text : {"ping", "again"}) {
    emsMsg request = nullptr;
    ASSERT_EQ(emsTextMsg_Create(&request), EMS_OK);
    ASSERT_EQ(emsTextMsg_SetText(request, text), EMS_OK);
    emsMsg reply = nullptr;
    ASSERT_EQ(emsMsgRequestor_Request(r, request, &reply), EMS_OK) << LastError();
    // The requestor takes whatever arrives first: the second message of the first answer is
    // still queued when the second request is made.
    EXPECT_EQ(TextOf(reply), std::string(text) == "ping" ? "first:ping" : "second:ping");
    emsMsg_Destroy(reply);
    emsMsg_Destroy(request);
  }
  EXPECT_THAT(responder.reply_to(), StartsWith("$TMP$.SRV-"));
  EXPECT_EQ(emsMsgRequestor_Close(r), EMS_OK);
  EXPECT_TRUE(Eventually([&] { return server_.requests_of_type(35) == 1; }));  // temporary queue deleted
  EXPECT_EQ(emsMsgRequestor_Close(r), EMS_INVALID_ARG);
  EXPECT_THAT(LastError(), HasSubstr("Invalid requestor"));
}

TEST_F(ConsumerTest, RequestorArgumentsAreChecked) {
  emsConnection conn = Connect();
  emsSession s = Session(conn);
  emsDestination q = Dest(EMS_QUEUE, "svc.args");
  EXPECT_EQ(emsMsgRequestor_Create(s, nullptr, q), EMS_INVALID_ARG);
  EXPECT_THAT(LastError(), HasSubstr("Invalid arg"));
  emsMsgRequestor r = 0;
  EXPECT_EQ(emsMsgRequestor_Create(q, &r, q), EMS_INVALID_SESSION);
  EXPECT_THAT(LastError(), HasSubstr("Invalid session."));
  emsMsg request = nullptr;
  ASSERT_EQ(emsTextMsg_Create(&request), EMS_OK);
  emsMsg reply = nullptr;
  EXPECT_EQ(emsMsgRequestor_Request(0, request, &reply), EMS_INVALID_ARG);
  EXPECT_THAT(LastError(), HasSubstr("Null requestor"));
  EXPECT_EQ(emsMsgRequestor_Request(q, request, &reply), EMS_INVALID_ARG);
  EXPECT_THAT(LastError(), HasSubstr("Invalid requestor"));
  EXPECT_EQ(emsMsgRequestor_Close(0), EMS_INVALID_ARG);
  EXPECT_THAT(LastError(), HasSubstr("Null requestor"));
  emsMsg_Destroy(request);
}

// A request still waiting for its reply when the requestor is closed returns EMS_INTR instead of
// waiting for ever.
TEST_F(ConsumerTest, ClosingTheRequestorWakesAWaitingRequest) {
  emsConnection conn = Connect();
  emsSession s = Session(conn);
  emsDestination q = Dest(EMS_QUEUE, "svc.nobody");
  emsMsgRequestor r = 0;
  ASSERT_EQ(emsMsgRequestor_Create(s, &r, q), EMS_OK) << LastError();
  emsMsg request = nullptr;
  ASSERT_EQ(emsTextMsg_Create(&request), EMS_OK);
  OnOtherThread requester([&](emsMsg* reply) { return emsMsgRequestor_Request(r, request, reply); });
  ASSERT_TRUE(ReceiverWaits(s));
  EXPECT_EQ(emsMsgRequestor_Close(r), EMS_OK);
  EXPECT_EQ(requester.Join(), EMS_INTR);
  emsMsg_Destroy(request);
  EXPECT_TRUE(Eventually([&] { return server_.requests_of_type(35) == 1; }));
}

}  // namespace

namespace {

TEST_F(ConsumerTest, ADeliveryWithAResponseIdAsksForTheConsumedCountOnTheAcknowledgementOrAFlowReply) {
  struct Case {
    const char* what;
    int32_t delivery_rid;
    int32_t ack_mode;
    std::vector<std::pair<int, int>> want;  // (frame type, "fcc") the server got
  } cases[] = {
      {"no response id: nothing to report", 0, EMS_AUTO_ACKNOWLEDGE, {}},
      {"auto acknowledge: on the acknowledgement", 1, EMS_AUTO_ACKNOWLEDGE, {{9, 1}}},
      {"client acknowledge: a flow reply", 1, EMS_CLIENT_ACKNOWLEDGE, {{10, 1}}},
      {"two queued, asked for two", 2, EMS_AUTO_ACKNOWLEDGE, {{9, 2}}},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t before = server_.flow_counts().size();
    server_.SetDeliveryResponseId(c.delivery_rid);
    emsConnection conn = Connect();
    emsSession s = 0;
    ASSERT_EQ(emsConnection_CreateSession(conn, &s, EMS_FALSE, c.ack_mode), EMS_OK) << LastError();
    const std::string name = "q.flow." + std::to_string(round++);
    emsDestination q = Dest(EMS_QUEUE, name.c_str());
    emsMsgConsumer consumer = Consumer(s, q);
    const int messages = c.delivery_rid == 2 ? 2 : 1;
    const int delivered = server_.deliveries();
    for (int i = 0; i < messages; ++i) SendText(s, q, "counted");
    ASSERT_TRUE(Filed(delivered + messages, s, q));  // all queued before the first receive
    for (int i = 0; i < messages; ++i) EXPECT_EQ(ReceiveText(consumer), "counted");
    // A flow reply travels without reply of its own: one more round trip passes it.
    emsMsgProducer p = 0;
    ASSERT_EQ(emsSession_CreateProducer(s, &p, q), EMS_OK);
    emsMsgProducer_Close(p);
    const auto all = server_.flow_counts();
    const std::vector<std::pair<int, int>> got(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    EXPECT_EQ(got, c.want);
    emsMsgConsumer_Close(consumer);
  }
}

}  // namespace
