// The road of a door event end to end: a DIO2 PUT over HTTP, the doors-locked queue, the
// doors-locked stream and the AMQP connection, to a subscriber of the test broker.
#include <gtest/gtest.h>

#include <proton/types.hpp>

#include <cstdlib>
#include <thread>

#include <nlohmann/json.hpp>

#include "async/server.h"
#include "broker_process.h"
#include "hal/dio2/handler.h"
#include "itclient/http_client.h"
#include "rollingstock/rollingstock.h"
#include "streams/doorslocked/doorslocked_flow.h"
#include "ztamqp/amqp_connection.h"

namespace quarion::dio2 {
namespace {

using namespace std::chrono_literals;

constexpr char kAddress[] = "pubsub/huva/onrsu/orv/dorvi1/doorslocked";

std::string DoorBody(const std::string& value, int seq) {
  nlohmann::json j = {
      {"header",
       {{"messageCreation", "2023-11-10T09:50:31Z"}, {"messageType", "StateDeterminations"},
        {"rollingStockNumber", "2612"}, {"sequenceNumber", seq}}},
      {"StateDeterminations",
       {{{"name", "DIO0"}, {"source", "DIO2"}, {"stateTime", "2023-11-10T10:50:30.5+01:00"},
         {"validity", "1"}, {"value", value}}}},
  };
  return j.dump();
}

TEST(DIO2DoorEventTest, APutBecomesADoorslockedMessageAtTheSubscriber) {
  setenv("HUVA_RSU_NR", "2612", 1);
  rollingstock::ResetCacheForTesting();

  auto broker = testpeers::BrokerProcess::Start({});
  ASSERT_NE(broker, nullptr);
  auto subscriber = testpeers::Subscriber::Start(broker->url(), kAddress);
  ASSERT_NE(subscriber, nullptr);

  std::stop_source cancel;
  util::WaitGroup tasks;
  ztamqp::Config amqp_config;
  amqp_config.url = broker->url();
  amqp_config.identifier = "quarion-dio2-test";
  ASSERT_FALSE(ztamqp::Validate(amqp_config));
  auto amqp = ztamqp::NewAMQPConnection(cancel.get_token(), tasks, amqp_config);
  ASSERT_TRUE(amqp.ok()) << amqp.error().Text();

  util::BoundedQueue<doorslocked::Measurement> doors(100);
  util::BoundedQueue<nearstop::Measurement> nearstop(100);
  std::jthread stream([&] {
    doorslocked::DoorsLockedFlow(cancel.get_token(), configs::ConnectionConfig{}, doors, nullptr,
                                 *amqp);
  });
  auto handler = NewDIO2Handler(doors, nearstop);
  auto server = async::StartServer(tasks, "127.0.0.1", 0, [handler](async::Request& req, async::Response& resp) {
    handler->ServeHTTP(req, resp);
  });
  int port = server->WaitListening(10s);
  ASSERT_NE(port, 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/v1/statedetermination";
  itclient::HTTPClient http(5s);
  auto put = [&](const std::string& body) {
    auto resp = http.Do("PUT", url, {{"Content-Type", "application/json"}}, body);
    EXPECT_TRUE(resp.ok()) << resp.error().Text();
    return resp.ok() ? resp->status : 0;
  };

  // Value "0": the doors of side 1 are locked.
  ASSERT_EQ(put(DoorBody("0", 1)), 200);
  auto first = subscriber->Next(10s);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->to(), kAddress);
  EXPECT_EQ(first->subject(), "doorslocked.v1");
  EXPECT_EQ(first->content_type(), "application/json; proto=orv.quarion.train.Doorslocked");
  EXPECT_EQ(first->ttl().milliseconds(), 24 * 3600 * 1000);
  auto body = nlohmann::json::parse(proton::get<std::string>(first->body()));
  EXPECT_EQ(body["side1"]["locked"], "TRUE");
  EXPECT_EQ(body["side1"]["source"], "DIO2");
  EXPECT_EQ(body["side1"]["timestamp"], "2023-11-10T09:50:30.500Z");
  EXPECT_FALSE(body.contains("side2"));

  // The same state again: no new event. Then a change: a new event, and only that one.
  ASSERT_EQ(put(DoorBody("0", 2)), 200);
  ASSERT_EQ(put(DoorBody("1", 3)), 200);
  auto second = subscriber->Next(10s);
  ASSERT_TRUE(second);
  body = nlohmann::json::parse(proton::get<std::string>(second->body()));
  EXPECT_EQ(body["side1"]["locked"], "FALSE");
  EXPECT_FALSE(subscriber->Next(300ms)) << "a repeated state must not give an event";

  // A message for another train is refused and reaches nobody.
  nlohmann::json other = nlohmann::json::parse(DoorBody("0", 4));
  other["header"]["rollingStockNumber"] = "9999";
  EXPECT_EQ(put(other.dump()), 400);
  EXPECT_FALSE(subscriber->Next(300ms));

  server->Shutdown();
  cancel.request_stop();
  stream.join();
  EXPECT_TRUE(tasks.WaitFor(10s));
  (*amqp)->Close();
  rollingstock::ResetCacheForTesting();
}

}  // namespace
}  // namespace quarion::dio2
