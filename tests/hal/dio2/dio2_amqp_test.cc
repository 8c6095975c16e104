// The roads of the DIO2 device's states end to end, wired as the start-up wires them: a PUT over
// HTTP through the API router to the DIO2 receiver, the doors-locked and near-stop queues, the
// "Nearstop" splitter, the two streams and the AMQP connection, to subscribers of the test broker.
#include <gtest/gtest.h>

#include <proton/types.hpp>

#include <cstdlib>
#include <thread>

#include <nlohmann/json.hpp>

#include "api/router.h"
#include "async/server.h"
#include "broker_process.h"
#include "hal/dio2/handler.h"
#include "itclient/http_client.h"
#include "pipeline/splitter.h"
#include "rollingstock/rollingstock.h"
#include "streams/doorslocked/doorslocked_flow.h"
#include "streams/nearstop/nearstop_flow.h"
#include "ztamqp/amqp_connection.h"

namespace quarion::dio2 {
namespace {

using namespace std::chrono_literals;

constexpr char kDoorsAddress[] = "pubsub/huva/onrsu/orv/dorvi1/doorslocked";
constexpr char kNearStopAddress[] = "pubsub/huva/onrsu/orv/dorvi1/nearstop";

std::string StateBody(const std::string& name, const std::string& value, int seq,
                      const std::string& train = "2612") {
  nlohmann::json j = {
      {"header",
       {{"messageCreation", "2023-11-10T09:50:31Z"}, {"messageType", "StateDeterminations"},
        {"rollingStockNumber", train}, {"sequenceNumber", seq}}},
      {"StateDeterminations",
       {{{"name", name}, {"source", "DIO2"}, {"stateTime", "2023-11-10T10:50:30.5+01:00"},
         {"validity", "1"}, {"value", value}}}},
  };
  return j.dump();
}

nlohmann::json Body(const proton::message& m) {
  return nlohmann::json::parse(proton::get<std::string>(m.body()));
}

class DIO2RoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("HUVA_RSU_NR", "2612", 1);
    rollingstock::ResetCacheForTesting();
    broker_ = testpeers::BrokerProcess::Start({});
    ASSERT_NE(broker_, nullptr);
    doors_sub_ = testpeers::Subscriber::Start(broker_->url(), kDoorsAddress);
    ASSERT_NE(doors_sub_, nullptr);
    nearstop_sub_ = testpeers::Subscriber::Start(broker_->url(), kNearStopAddress);
    ASSERT_NE(nearstop_sub_, nullptr);

    ztamqp::Config amqp_config;
    amqp_config.url = broker_->url();
    amqp_config.identifier = "quarion-dio2-test";
    ASSERT_FALSE(ztamqp::Validate(amqp_config));
    auto amqp = ztamqp::NewAMQPConnection(cancel_.get_token(), tasks_, amqp_config);
    ASSERT_TRUE(amqp.ok()) << amqp.error().Text();
    amqp_ = *amqp;

    // As the start-up does it: doors-locked stream, splitter with a reader on every output, the
    // near-stop stream, then the receiver behind the API router.
    doors_task_ = std::jthread([this] {
      doorslocked::DoorsLockedFlow(cancel_.get_token(), {}, doors_, nullptr, amqp_);
    });
    splitter_ = std::move(pipeline::NewSplitter<nearstop::Measurement>("Nearstop").value());
    ASSERT_FALSE(splitter_->SetInput(&nearstop_));
    ASSERT_FALSE(splitter_->SetOutput(&gnss_copy_, &nearstop_copy_));
    ASSERT_FALSE(splitter_->Start());
    gnss_reader_ = std::jthread([this](std::stop_token stop) {
      while (gnss_copy_.Pop(stop)) gnss_copies_.fetch_add(1);
    });
    nearstop_task_ = std::jthread([this] {
      nearstop::NearStopFlow(cancel_.get_token(), {}, nearstop_copy_, nullptr, amqp_);
    });
    auto router = api::NewRouter(NewDIO2Handler(doors_, nearstop_));
    ASSERT_TRUE(router.ok()) << router.error().Text();
    server_ = async::StartServer(tasks_, "127.0.0.1", 0, (*router)->AsHandler());
    int port = server_->WaitListening(10s);
    ASSERT_NE(port, 0);
    url_ = "http://127.0.0.1:" + std::to_string(port) + "/v1/statedetermination";
  }

  void TearDown() override {
    // The shutdown order of the service.
    cancel_.request_stop();
    if (server_) server_->Shutdown();
    EXPECT_TRUE(tasks_.WaitFor(10s));
    if (splitter_) splitter_->Stop();
    if (amqp_) amqp_->Close();
    rollingstock::ResetCacheForTesting();
  }

  int Put(const std::string& body) {
    auto resp = http_.Do("PUT", url_, {{"Content-Type", "application/json"}}, body);
    EXPECT_TRUE(resp.ok()) << resp.error().Text();
    return resp.ok() ? resp->status : 0;
  }

  std::stop_source cancel_;
  util::WaitGroup tasks_;
  std::unique_ptr<testpeers::BrokerProcess> broker_;
  std::unique_ptr<testpeers::Subscriber> doors_sub_, nearstop_sub_;
  std::shared_ptr<ztamqp::Connection> amqp_;
  util::BoundedQueue<doorslocked::Measurement> doors_{100};
  util::BoundedQueue<nearstop::Measurement> nearstop_{100};
  util::BoundedQueue<nearstop::Measurement> gnss_copy_{100};
  util::BoundedQueue<nearstop::Measurement> nearstop_copy_{100};
  std::atomic<int> gnss_copies_{0};
  std::unique_ptr<pipeline::Splitter<nearstop::Measurement>> splitter_;
  std::jthread doors_task_, gnss_reader_, nearstop_task_;
  std::unique_ptr<async::Server> server_;
  itclient::HTTPClient http_{5s};
  std::string url_;
};

TEST_F(DIO2RoadTest, ADoorStateBecomesADoorslockedMessage) {
  // Value "0": the doors of side 1 are locked.
  ASSERT_EQ(Put(StateBody("DIO0", "0", 1)), 200);
  auto first = doors_sub_->Next(10s);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->to(), kDoorsAddress);
  EXPECT_EQ(first->subject(), "doorslocked.v1");
  EXPECT_EQ(first->content_type(), "application/json; proto=orv.quarion.train.Doorslocked");
  EXPECT_EQ(first->ttl().milliseconds(), 24 * 3600 * 1000);
  auto body = Body(*first);
  EXPECT_EQ(body["side1"]["locked"], "TRUE");
  EXPECT_EQ(body["side1"]["source"], "DIO2");
  EXPECT_EQ(body["side1"]["timestamp"], "2023-11-10T09:50:30.500Z");
  EXPECT_FALSE(body.contains("side2"));

  // The same state again: no new event. Then a change: a new event, and only that one.
  ASSERT_EQ(Put(StateBody("DIO0", "0", 2)), 200);
  ASSERT_EQ(Put(StateBody("DIO0", "1", 3)), 200);
  auto second = doors_sub_->Next(10s);
  ASSERT_TRUE(second);
  EXPECT_EQ(Body(*second)["side1"]["locked"], "FALSE");
  EXPECT_FALSE(doors_sub_->Next(300ms)) << "a repeated state must not give an event";

  // The header is not checked: a message with another train's number is processed like any other.
  EXPECT_EQ(Put(StateBody("DIO0", "0", 4, "9999")), 200);
  auto third = doors_sub_->Next(10s);
  ASSERT_TRUE(third);
  EXPECT_EQ(Body(*third)["side1"]["locked"], "TRUE");
  // A message with an unknown state is answered 200 and reaches nobody.
  EXPECT_EQ(Put(StateBody("DIO7", "1", 5)), 200);
  EXPECT_FALSE(doors_sub_->Next(300ms));
  EXPECT_FALSE(nearstop_sub_->Next(10ms));
}

TEST_F(DIO2RoadTest, ANearStopStateGoesThroughTheSplitterToBothReaders) {
  ASSERT_EQ(Put(StateBody("DIO2", "1", 1)), 200);
  auto first = nearstop_sub_->Next(10s);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->subject(), "nearstop.v1");
  EXPECT_EQ(first->content_type(), "application/json; proto=orv.quarion.train.Nearstop");
  EXPECT_EQ(Body(*first)["stopped"], "TRUE");

  ASSERT_EQ(Put(StateBody("DIO2", "1", 2)), 200);
  ASSERT_EQ(Put(StateBody("DIO2", "0", 3)), 200);
  auto second = nearstop_sub_->Next(10s);
  ASSERT_TRUE(second);
  EXPECT_EQ(Body(*second)["stopped"], "FALSE");
  EXPECT_FALSE(nearstop_sub_->Next(300ms));
  EXPECT_EQ(gnss_copies_.load(), 3);  // the GNSS output saw every value, repeats included
  EXPECT_FALSE(doors_sub_->Next(10ms));
}

}  // namespace
}  // namespace quarion::dio2
