// The EMS adapter against the test EMS server on loopback.
#include "emsclient/ems_client.h"

#include <chrono>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ems_test_server.h"

namespace quarion::emsclient {
namespace {

using testpeers::EmsTestServer;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// A topic and a queue name, used for the two destination types.
constexpr const char* kTopic = "NL.ZT.IT.SOLVARA.STATEDETERMINATION.INBOUND.T.01";
constexpr const char* kQueue = "vt.raw.statedetermination.01";

// Each test gets its own EmsTestServer on loopback, started in SetUp, so the counters the tests
// read start from zero.
class EmsAdapterTest : public ::testing::Test {
 protected:
  // ASSERT in SetUp stops the test before its body runs if the server cannot start.
  void SetUp() override { ASSERT_TRUE(server_.Start()); }

  // Only the URL and the password are set. Building the client opens no connection, as
  // ConnectsLazilyAndKeepsOneSessionPerDestination checks. EXPECT is used instead of ASSERT
  // because gtest's ASSERT macros only work in functions returning void.
  std::shared_ptr<EMSClient> MakeClient(const std::string& password = "") {
    ClientOptions options;
    options.serverURL = server_.url();
    options.password = password;
    auto client = NewClientWithOptions(options);
    EXPECT_TRUE(client.ok()) << client.error().Text();
    return client.value();
  }

  // The same two credentials are used by the raw responder connection in
  // SendReceiveTextReturnsTheReplysText.
  EmsTestServer server_{"admin", ""};
};

TEST(EmsAdapterUrl, NewClientRefusesHostsThatMakeNoUrlAndConnectsNothing) {
  // A space, a colon without a port number, an empty host and a bad percent escape all fail before
  // any network use.
  for (const char* host : {"bad host", "a:b", "", "x%zz"}) {
    SCOPED_TRACE(host);
    auto client = NewClient(host);
    ASSERT_FALSE(client.ok());
    EXPECT_THAT(client.error().Text(), StartsWith("invalid EMS url"));
  }
  auto client = NewClient("ems.example");
  ASSERT_TRUE(client.ok()) << client.error().Text();
  // A bare host gets the tcp scheme and port 7222.
  EXPECT_EQ(client.value()->options().serverURL, "tcp://ems.example:7222");
  EXPECT_FALSE(client.value()->IsConnected());
  EXPECT_FALSE(client.value()->Close());  // never connected: nothing to close, no error
}

TEST(EmsAdapterUrl, UserInformationIsRefusedAndNeverShown) {
  // Each host carries user information, well formed or not, and each is refused.
  for (const char* host : {"user:password@host", "user:password@", "us er:password@host", "user:pa%zzword@host",
                           "user:password@host:bad", "a@b:password@host"}) {
    SCOPED_TRACE(host);
    auto client = NewClient(host);
    ASSERT_FALSE(client.ok());
    EXPECT_THAT(client.error().Text(), StartsWith("invalid EMS url"));
    EXPECT_THAT(client.error().Text(), Not(HasSubstr("password")));
  }
  auto client = NewClient("user:password@host");
  // The error shows the URL with the user information replaced by "xxxxx", so the password never
  // reaches a log.
  EXPECT_THAT(client.error().Text(), HasSubstr("tcp://xxxxx@host:7222"));
}

TEST(EmsAdapterUrl, DeliveryModeTexts) {
  // Matching does not depend on case, as the upper and mixed case names show. Unknown and empty
  // text fall back to non-persistent.
  EXPECT_EQ(DeliveryModeOf("PERSISTENT"), EMS_PERSISTENT);
  EXPECT_EQ(DeliveryModeOf("Reliable"), EMS_RELIABLE);
  EXPECT_EQ(DeliveryModeOf("non_persistent"), EMS_NON_PERSISTENT);
  EXPECT_EQ(DeliveryModeOf("fast"), EMS_NON_PERSISTENT);
  EXPECT_EQ(DeliveryModeOf(""), EMS_NON_PERSISTENT);
}

TEST_F(EmsAdapterTest, ConnectsLazilyAndKeepsOneSessionPerDestination) {
  auto client = MakeClient();
  // No connection exists until the first GetSession.
  EXPECT_EQ(server_.connections(), 0);
  auto topic = client->GetSession(kTopic, DestinationType::kTopic);
  ASSERT_TRUE(topic.ok()) << topic.error().Text();
  EXPECT_TRUE(client->IsConnected());
  auto again = client->GetSession(kTopic, DestinationType::kTopic);
  ASSERT_TRUE(again.ok());
  // The same name and type return the same session object.
  EXPECT_EQ(topic.value(), again.value());
  auto as_queue = client->GetSession(kTopic, DestinationType::kQueue);
  ASSERT_TRUE(as_queue.ok());
  EXPECT_NE(topic.value(), as_queue.value());
  // An out-of-range type is accepted and handled as a queue.
  auto odd = client->GetSession(kQueue, static_cast<DestinationType>(7));  // taken as a queue
  ASSERT_TRUE(odd.ok());
  // Four GetSession calls share one login.
  EXPECT_EQ(server_.logins(), 1);
  EXPECT_EQ(server_.requests_of_type(16), 3);
  EXPECT_FALSE(client->Close());
  EXPECT_FALSE(client->IsConnected());
  EXPECT_EQ(server_.requests_of_type(13), 1);
}

TEST_F(EmsAdapterTest, AClosedClientRefusesSessionsAndNeverConnectsAgain) {
  auto client = MakeClient();
  auto queue = client->GetSession(kQueue, DestinationType::kQueue);
  ASSERT_TRUE(queue.ok()) << queue.error().Text();
  EXPECT_FALSE(client->Close());
  EXPECT_FALSE(client->IsConnected());
  // What a stream still sends after the close: refused, and no new connection.
  auto again = client->GetSession(kQueue, DestinationType::kQueue);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().Text(), "EMS client is closed");
  // The session taken before the close now returns an error instead of sending, and Connect also
  // fails.
  EXPECT_TRUE(queue.value()->SendText("late", 0, "non_persistent", 60000));
  EXPECT_TRUE(client->Connect());
  EXPECT_FALSE(client->IsConnected());
  EXPECT_FALSE(client->Close());  // a second close changes nothing
  EXPECT_EQ(server_.connections(), 1);
  EXPECT_EQ(server_.logins(), 1);
  // Nothing was sent after the close, so the server recorded no message lines.
  EXPECT_TRUE(server_.Lines().empty());

  // Closed before it ever connected: it never will.
  auto unused = MakeClient();
  EXPECT_FALSE(unused->Close());
  EXPECT_FALSE(unused->GetSession(kTopic, DestinationType::kTopic).ok());
  EXPECT_EQ(server_.connections(), 1);
}

TEST_F(EmsAdapterTest, SendsMapMessagesToTheTopicAndTextMessagesToTheQueue) {
  auto client = MakeClient();
  auto topic = client->GetSession(kTopic, DestinationType::kTopic);
  auto queue = client->GetSession(kQueue, DestinationType::kQueue);
  ASSERT_TRUE(topic.ok() && queue.ok());
  std::vector<MapField> fields = {
      {"RollingStockNumber", std::string("2601")},
      {"Speed", int64_t{12}},  // neither text nor boolean: left out
      {"Value", true},
      {"Absent", {}},
      {"StateType", std::string("DOORSLOCKED")},
  };
  // Send calls return an error value that converts to false on success, hence ASSERT_FALSE.
  ASSERT_FALSE(topic.value()->SendMap(fields, 0, "non_persistent", 60000));
  ASSERT_FALSE(queue.value()->SendText("{\"StateType\":\"DOORSLOCKED\"}", 0, "non_persistent", 60000));
  ASSERT_FALSE(queue.value()->SendText("r", 0, "Reliable", 60000));
  // The server records lines on its own, so the check first waits until three have arrived.
  ASSERT_TRUE(server_.WaitForLines(3, 10000));
  // The map body keeps only the text and boolean fields, in their given order. "non_persistent"
  // and "Reliable" show up as different mode numbers.
  EXPECT_THAT(server_.Lines(),
              ::testing::ElementsAre(std::string("MSG dest=topic:") + kTopic +
                                         " type=map mode=1 ttl=60000 body={RollingStockNumber=2601,Value=true,"
                                         "StateType=DOORSLOCKED}",
                                     std::string("MSG dest=queue:") + kQueue +
                                         " type=text mode=1 ttl=60000 body={\"StateType\":\"DOORSLOCKED\"}",
                                     std::string("MSG dest=queue:") + kQueue + " type=text mode=22 ttl=60000 body=r"));
  EXPECT_FALSE(client->Close());
}

TEST_F(EmsAdapterTest, AFailedConnectionIsReportedAndTriedAgainOnTheNextRequest) {
  server_.SetMode(EmsTestServer::Mode::kRefuseLogin);
  auto client = MakeClient();
  auto first = client->GetSession(kQueue, DestinationType::kQueue);
  ASSERT_FALSE(first.ok());
  // The error starts with a fixed line, followed by the server's own reason after the newline.
  EXPECT_THAT(first.error().Text(), StartsWith("failed to connect to EMS\n"));
  EXPECT_THAT(first.error().Text(), HasSubstr("not allowed to connect"));
  server_.SetMode(EmsTestServer::Mode::kNormal);
  // The failure is not remembered, so the next request logs in again and succeeds.
  auto second = client->GetSession(kQueue, DestinationType::kQueue);
  ASSERT_TRUE(second.ok()) << second.error().Text();
  EXPECT_EQ(server_.refused_logins(), 1);
  EXPECT_EQ(server_.logins(), 1);
  EXPECT_FALSE(client->Close());
}

TEST_F(EmsAdapterTest, ReconnectsAfterALostConnection) {
  auto client = MakeClient();
  auto queue = client->GetSession(kQueue, DestinationType::kQueue);
  ASSERT_TRUE(queue.ok());
  ASSERT_FALSE(queue.value()->SendText("before", 0, "non_persistent", 60000));
  server_.DropConnections();
  // The client notices the dropped connection on its own. The loop waits up to 500 × 10 ms for
  // that.
  for (int i = 0; i < 500 && client->IsConnected(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_FALSE(client->IsConnected());
  EXPECT_TRUE(queue.value()->SendText("lost", 0, "non_persistent", 60000));  // the old session is gone
  auto again = client->GetSession(kQueue, DestinationType::kQueue);
  ASSERT_TRUE(again.ok()) << again.error().Text();
  // A new session object on a second login replaces the one from before the drop.
  EXPECT_NE(again.value(), queue.value());
  ASSERT_FALSE(again.value()->SendText("after", 0, "non_persistent", 60000));
  ASSERT_TRUE(server_.WaitForLines(2, 10000));
  // "lost" was refused, so the second line is "after".
  EXPECT_THAT(server_.Lines().back(), HasSubstr("body=after"));
  EXPECT_EQ(server_.logins(), 2);
  EXPECT_FALSE(client->Close());
}

TEST_F(EmsAdapterTest, ConcurrentFirstRequestsConnectOnceAndShareTheSession) {
  auto client = MakeClient();
  // Sized up front so that each thread writes only its own element and the vector never
  // reallocates.
  std::vector<std::shared_ptr<Session>> got(4);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < got.size(); ++i) {
    // `i` is captured by value so that each thread sends a different "n".
    threads.emplace_back([&, i] {
      auto s = client->GetSession(kTopic, DestinationType::kTopic);
      if (s.ok()) {
        got[i] = s.value();
        s.value()->SendMap({{"n", std::to_string(i)}}, 0, "non_persistent", 60000);
      }
    });
  }
  for (auto& t : threads) t.join();
  // All four threads got the same session pointer, and a single login means the first connection
  // was shared.
  for (auto& s : got) EXPECT_EQ(s, got[0]);
  EXPECT_EQ(server_.logins(), 1);
  EXPECT_TRUE(server_.WaitForLines(4, 10000));
  EXPECT_FALSE(client->Close());
}

TEST_F(EmsAdapterTest, ReceiveTextTakesATextMessageTimesOutWithoutOneAndRefusesOtherBodies) {
  auto client = MakeClient();
  // The session sends to and receives from the same queue, so each receive takes what was just
  // sent.
  auto session = client->GetSession("adapter.in", DestinationType::kQueue);
  ASSERT_TRUE(session.ok()) << session.error().Text();
  ASSERT_FALSE(session.value()->SendText("hello", 0, "non_persistent", 60000));
  ReceivedText got = session.value()->ReceiveText(10000);
  EXPECT_FALSE(got.error) << got.error.Text();
  EXPECT_FALSE(got.timed_out);
  EXPECT_EQ(got.text, "hello");

  // With nothing queued, the short wait ends as a timeout with empty text and no error.
  got = session.value()->ReceiveText(100);
  EXPECT_FALSE(got.error) << got.error.Text();
  EXPECT_TRUE(got.timed_out);
  EXPECT_EQ(got.text, "");

  ASSERT_FALSE(session.value()->SendMap({{"k", std::string("v")}}, 0, "non_persistent", 60000));
  got = session.value()->ReceiveText(10000);
  ASSERT_TRUE(got.error);
  // A map body is reported as an error, which is not a timeout.
  EXPECT_EQ(got.error.Text(), "Unable to process message type MAP");
  EXPECT_FALSE(got.timed_out);
  // Every receive closed its consumer again.
  EXPECT_TRUE([&] {
    // Consumers close asynchronously, so the check polls up to 1000 × 5 ms for the count to reach
    // zero.
    for (int i = 0; i < 1000 && server_.consumers() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return server_.consumers() == 0;
  }());
  EXPECT_EQ(server_.requests_of_type(21), 3);
  EXPECT_FALSE(client->Close());
}

TEST_F(EmsAdapterTest, SendReceiveTextReturnsTheReplysText) {
  // A responder on a connection of its own answers one request on "svc.adapter".
  emsConnectionFactory f = emsConnectionFactory_Create();
  ASSERT_EQ(emsConnectionFactory_SetServerURL(f, server_.url().c_str()), EMS_OK);
  emsConnection conn = 0;
  ASSERT_EQ(emsConnectionFactory_CreateConnection(f, &conn, "admin", ""), EMS_OK);
  // The connection is already made, so the factory is no longer needed.
  emsConnectionFactory_Destroy(f);
  ASSERT_EQ(emsConnection_Start(conn), EMS_OK);
  emsSession rs = 0;
  ASSERT_EQ(emsConnection_CreateSession(conn, &rs, EMS_FALSE, EMS_AUTO_ACKNOWLEDGE), EMS_OK);
  emsDestination requests = 0;
  ASSERT_EQ(emsDestination_Create(&requests, EMS_QUEUE, "svc.adapter"), EMS_OK);
  emsMsgConsumer consumer = 0;
  // The consumer exists before the client sends, so the request waits on the queue until Receive
  // takes it.
  ASSERT_EQ(emsSession_CreateConsumer(rs, &consumer, requests, nullptr, EMS_FALSE), EMS_OK);
  std::thread responder([&] {
    emsErrorContext ctx = 0;
    emsErrorContext_Create(&ctx);
    emsMsg request = nullptr;
    // If the receive fails, the thread ends without sending a reply.
    if (emsMsgConsumer_Receive(consumer, &request) != EMS_OK) return;
    const char* text = nullptr;
    emsTextMsg_GetText(request, &text);
    emsDestinationType type = EMS_UNKNOWN;
    const char* name = nullptr;
    // The reply goes to the reply-to destination carried by the request; its type and name rebuild
    // that destination.
    emsMsg_GetReplyToName(request, &type, &name);
    emsDestination reply_to = 0;
    emsDestination_Create(&reply_to, type, name);
    emsMsgProducer producer = 0;
    emsSession_CreateProducer(rs, &producer, reply_to);
    emsMsg reply = nullptr;
    emsTextMsg_Create(&reply);
    // A request without text is answered with "echo:" alone.
    emsTextMsg_SetText(reply, (std::string("echo:") + (text != nullptr ? text : "")).c_str());
    emsMsgProducer_Send(producer, reply);
    emsMsg_Destroy(reply);
    emsMsgProducer_Close(producer);
    emsDestination_Destroy(reply_to);
    emsMsg_Destroy(request);
  });

  auto client = MakeClient();
  auto session = client->GetSession("svc.adapter", DestinationType::kQueue);
  ASSERT_TRUE(session.ok()) << session.error().Text();
  // Blocks until the responder's reply arrives, then returns its text.
  auto reply = session.value()->SendReceiveText("hello", "non_persistent", 60000);
  responder.join();
  ASSERT_TRUE(reply.ok()) << reply.error().Text();
  EXPECT_EQ(reply.value(), "echo:hello");
  // Two lines: the request and the reply.
  EXPECT_TRUE(server_.WaitForLines(2, 10000));
  EXPECT_THAT(server_.Lines()[0], HasSubstr("dest=queue:svc.adapter type=text mode=2"));
  EXPECT_FALSE(client->Close());
  // The raw consumer, connection and destination are released after the client, in the reverse
  // order of their setup.
  emsMsgConsumer_Close(consumer);
  emsConnection_Close(conn);
  emsDestination_Destroy(requests);
}

}  // namespace
}  // namespace quarion::emsclient
