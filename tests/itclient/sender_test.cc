#include "itclient/sender.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "chainmonitoring/chain_monitoring.h"
#include "itclient/records.h"
#include "logging/capture.h"
#include "peers/it_platform/fake_it_platform.h"

namespace quarion::itclient {
namespace {

using namespace std::chrono_literals;
using logging::testing::CaptureLog;

using FakeIT = testpeers::FakeITPlatform;

// The records of the send functions (they carry the URL), without those of chain monitoring.
std::vector<nlohmann::json> SenderRecords(const CaptureLog& log) {
  std::vector<nlohmann::json> out;
  for (auto& r : log.Json()) {
    if (r.contains("itURL")) out.push_back(r);
  }
  return out;
}

nlohmann::ordered_json Body() {
  nlohmann::ordered_json b;
  b["QVD-Header"] = QVDHeader{"2401", "2023-11-10T10:50:30.000Z"};
  b["speed"] = 12.5;
  return b;
}

HTTPSendFunction MakeSender(
    const std::string& url, util::Duration timeout = 1s,
    std::shared_ptr<logging::LogDeduplicator> ld = std::make_shared<logging::LogDeduplicator>()) {
  auto u = ParseRequestURI(url);
  EXPECT_TRUE(u.ok());
  auto f = NewHTTPSender(std::make_shared<HTTPClient>(timeout), *u, "PUT",
                         logging::Entry().WithField("package", "test"), ld);
  EXPECT_TRUE(f.ok());
  return *f;
}

TEST(HTTPSenderTest, PutsTheBodyWithItsHeaders) {
  CaptureLog log;
  FakeIT it;
  auto send = MakeSender(it.Url("/v1/gnssdata"));
  EXPECT_FALSE(send(Body(), "GNSSData"));
  auto seen = it.Seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "PUT");
  EXPECT_EQ(seen[0].path, "/v1/gnssdata");
  EXPECT_EQ(
      seen[0].body,
      R"({"QVD-Header":{"rollingStockNumber":"2401","timeOfGeneration":"2023-11-10T10:50:30.000Z"},"speed":12.5})");
  auto ct = seen[0].headers.find("Content-Type");
  ASSERT_NE(ct, seen[0].headers.end());
  EXPECT_EQ(ct->second, "application/json");
  EXPECT_EQ(seen[0].headers.count("Expect"), 0u);

  auto recs = SenderRecords(log);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0]["message"], "Resumed delivery of GNSSData to IT");
  EXPECT_EQ(recs[0]["level"], "info");
  EXPECT_EQ(recs[0]["itURL"], it.Url("/v1/gnssdata"));
  EXPECT_EQ(recs[0]["package"], "test");
  EXPECT_THAT(recs[0]["measurement"].get<std::string>(),
              ::testing::HasSubstr("\"rollingStockNumber\":\"2401\""));
}

TEST(HTTPSenderTest, StatusDecidesSuccess) {
  FakeIT it;
  auto send = MakeSender(it.Url("/v1/gnssdata"));
  struct Case {
    int status;
    const char* want_error;  // "" for success
  } cases[] = {
      {200, ""},
      {204, ""},
      {302, ""},  // not followed
      {399, ""},
      {404, "failed to PUT GNSSData to IT: 404 Not Found"},
      {500, "failed to PUT GNSSData to IT: 500 Internal Server Error"},
      {401, "failed to PUT GNSSData to IT: 401 Unauthorized"},
  };
  for (const auto& c : cases) {
    it.Answer(c.status);
    util::Error err = send(Body(), "GNSSData");
    EXPECT_EQ(err.Text(), c.want_error) << c.status;
  }
  for (const auto& s : it.Seen()) EXPECT_EQ(s.path, "/v1/gnssdata");
  EXPECT_EQ(it.Seen().size(), std::size(cases));
}

TEST(HTTPSenderTest, RepeatedFailuresAreDeduplicatedAndRecoveryIsLogged) {
  CaptureLog log;
  FakeIT it;
  it.Answer(500);
  auto send = MakeSender(it.Url("/v1/gnssdata"));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(send(Body(), "GNSSData"));
  it.Answer(200);
  EXPECT_FALSE(send(Body(), "GNSSData"));
  auto recs = SenderRecords(log);
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[0]["level"], "error");
  EXPECT_EQ(recs[0]["message"], "failed to PUT GNSSData to IT: 500 Internal Server Error");
  EXPECT_EQ(recs[1]["level"], "debug");
  EXPECT_THAT(recs[1]["message"].get<std::string>(), ::testing::StartsWith("(repeated 2x) "));
  EXPECT_EQ(recs[2]["level"], "info");
  EXPECT_EQ(recs[2]["message"], "Resumed delivery of GNSSData to IT");
}

TEST(HTTPSenderTest, RefusedConnection) {
  CaptureLog log;
  int port;
  {
    FakeIT gone;
    port = gone.port();
  }
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/v1/statedetermination";
  auto send = MakeSender(url);
  util::Error err = send(Body(), "NearStop");
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Text(),
              ::testing::StartsWith("failed to PUT NearStop to IT: Put \"" + url + "\": "));
  auto recs = SenderRecords(log);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0]["level"], "error");
  EXPECT_EQ(recs[0]["message"], err.Text());
}

TEST(HTTPSenderTest, SlowAnswerTimesOut) {
  FakeIT it;
  it.Delay(600);
  auto send = MakeSender(it.Url("/v1/rollingstockspeedoverground"), 150ms);
  util::Error err = send(Body(), "SpeedOverGround");
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Text(), ::testing::StartsWith("failed to PUT SpeedOverGround to IT: Put \""));
  EXPECT_THAT(err.Text(), ::testing::HasSubstr("timed out"));
}

TEST(HTTPSenderTest, CredentialsInTheURLAreNeverLogged) {
  CaptureLog log;
  FakeIT it;
  it.Answer(503);
  std::string url = "http://user:s3cret@127.0.0.1:" + std::to_string(it.port()) + "/v1/gnssdata";
  auto send = MakeSender(url);
  util::Error err = send(Body(), "GNSSData");
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Text(), ::testing::Not(::testing::HasSubstr("s3cret")));
  it.Answer(200);
  EXPECT_FALSE(send(Body(), "GNSSData"));
  for (const auto& raw : log.Raw())
    EXPECT_THAT(raw, ::testing::Not(::testing::HasSubstr("s3cret")));
  ASSERT_FALSE(SenderRecords(log).empty());
  EXPECT_EQ(SenderRecords(log)[0]["itURL"],
            "http://xxxxx@127.0.0.1:" + std::to_string(it.port()) + "/v1/gnssdata");
  ASSERT_EQ(it.Seen().size(), 2u);  // the credentials still go to the peer
  EXPECT_EQ(it.Seen()[0].headers.count("Authorization"), 1u);
}

TEST(HTTPSenderTest, OnlyHttpAndHttpsAreSpoken) {
  auto send = MakeSender("ftp://127.0.0.1:1/file");
  util::Error err = send(Body(), "GNSSData");
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Text(), ::testing::StartsWith(
                              "failed to PUT GNSSData to IT: Put \"ftp://127.0.0.1:1/file\": "));
}

TEST(HTTPSenderTest, ConstructionNeedsADeduplicator) {
  auto u = ParseRequestURI("http://127.0.0.1:1/x");
  auto f = NewHTTPSender(std::make_shared<HTTPClient>(1s), *u, "PUT", logging::Entry(), nullptr);
  EXPECT_FALSE(f.ok());
}

TEST(HTTPSenderTest, PutSenderFromTheEnvironment) {
  FakeIT it;
  setenv("IT_TEST_SPEED_URL", it.Url("/exact").c_str(), 1);
  auto f = NewHTTPPUTSender("IT_TEST_SPEED_URL", "/v1/rollingstockspeedoverground",
                            logging::Entry(), std::make_shared<logging::LogDeduplicator>());
  ASSERT_TRUE(f.ok());
  EXPECT_FALSE((*f)(Body(), "SpeedOverGround"));
  ASSERT_EQ(it.Seen().size(), 1u);
  EXPECT_EQ(it.Seen()[0].path, "/exact");
  setenv("IT_TEST_SPEED_URL", "no url", 1);
  EXPECT_FALSE(NewHTTPPUTSender("IT_TEST_SPEED_URL", "/v1/x", logging::Entry(),
                                std::make_shared<logging::LogDeduplicator>())
                   .ok());
  unsetenv("IT_TEST_SPEED_URL");
}

}  // namespace
}  // namespace quarion::itclient

namespace quarion::itclient {
namespace {

uint64_t HistogramCount(const std::string& title) {
  for (const auto& m : chainmonitoring::Get()->GetGenericMetrics()) {
    if (m->GetTitle() == title) return chainmonitoring::Get()->Histogram(title)->GetCount();
  }
  return 0;
}

TEST(HTTPSenderTest, SuccessfulExchangesAreTimedInChainMonitoring) {
  FakeIT it;
  auto send = MakeSender(it.Url("/v1/gnssdata"));
  uint64_t ok_before = HistogramCount("ITRestClient_2xx");
  uint64_t bad_before = HistogramCount("ITRestClient_5xx");
  it.Answer(200);
  EXPECT_FALSE(send(Body(), "GNSSData"));
  EXPECT_FALSE(send(Body(), "GNSSData"));  // over the kept connection
  it.Answer(302);
  EXPECT_FALSE(send(Body(), "GNSSData"));  // success, but no 3xx histogram
  it.Answer(500);
  EXPECT_TRUE(send(Body(), "GNSSData"));  // failures are not timed
  EXPECT_EQ(HistogramCount("ITRestClient_2xx"), ok_before + 2);
  EXPECT_EQ(HistogramCount("ITRestClient_5xx"), bad_before);
  EXPECT_EQ(HistogramCount("ITRestClient_3xx"), 0u);
}

}  // namespace
}  // namespace quarion::itclient
