/*
 * Checks the API router built by NewRouter. With no DIO2 receiver it serves only the health paths;
 * with one, it puts the state-determination route behind CORS and per-method timing metrics.
 * FakeDIO2 takes the receiver's place: it records each method, route name and body under its mutex
 * and answers with a status the test sets. Serve calls the router directly with one request, while
 * the last test starts a real server, reaches it with httplib and raw sockets, and flushes the
 * metrics registry to a spool file. Metric checks read the shared chainmonitoring registry and
 * compare counts against a baseline taken before the requests.
 */
#include "api/router.h"

#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "chainmonitoring/chain_monitoring.h"
#include "chainmonitoring/temp_dir.h"
#include "logging/capture.h"
#include "testing/raw_conn.h"

namespace quarion::api {
namespace {

using namespace std::chrono_literals;

// Stands in for the DIO2 receiver: answers with the status a test sets and notes what it saw.
class FakeDIO2 : public async::HttpHandler {
 public:
  // Also called from the server's threads in the last test, so every field it writes is guarded by
  // mu. Tests that use Serve read the vectors without the lock because the call has already
  // returned.
  void ServeHTTP(async::Request& req, async::Response& res) override {
    std::lock_guard lock(mu);
    methods.push_back(req.method);
    route_names.push_back(health::GetRouteNameFromCtx(req));
    bodies.push_back(req.body);
    res.status = status;
  }
  // The bodies seen so far; the server's threads may still be writing.
  std::vector<std::string> Bodies() {
    std::lock_guard lock(mu);
    return bodies;
  }
  std::mutex mu;
  int status = 200;
  std::vector<std::string> methods, route_names, bodies;
};

bool HasMetric(const std::string& title) {
  for (const auto& m : chainmonitoring::Get()->GetGenericMetrics()) {
    if (m->GetTitle() == title) return true;
  }
  return false;
}

uint64_t Count(const std::string& title) {
  // A title that is not registered yet counts as 0, so a baseline can be taken before the first
  // request of that kind.
  return HasMetric(title) ? chainmonitoring::Get()->Histogram(title)->GetCount() : 0;
}

// Sends `request` as it stands on a new connection and returns all that comes back.
std::string RawExchange(int port, const std::string& request) {
  quarion::testing::RawConn conn(port);
  // A failed connection yields an empty string, which then fails the caller's StartsWith match.
  if (!conn.connected()) return "";
  conn.Send(request);
  return conn.ReadAll();
}

// Runs one request through the router in the calling thread, with no socket, so the receiver's
// records are complete when it returns.
async::Response Serve(health::Router& r, const std::string& method, const std::string& path,
                      std::vector<std::pair<std::string, std::string>> headers = {}) {
  async::Request req;
  req.method = method;
  req.path = path;
  for (auto& [k, v] : headers) req.headers.Add(k, v);
  async::Response res;
  r.ServeHTTP(req, res);
  return res;
}

TEST(APIRouterTest, WithoutDIO2OnlyTheHealthPaths) {
  auto r = NewRouter(nullptr);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(Serve(**r, "GET", "/livez").status, 200);
  EXPECT_EQ(Serve(**r, "PUT", "/v1/statedetermination").status, 404);
  EXPECT_EQ(Serve(**r, "GET", "/infoz").body, R"({"service_name":"quarion","readiness_conditions":{}})");
  // Building a router without a receiver must register no DIO2 metric title.
  for (const auto& m : chainmonitoring::Get()->GetGenericMetrics()) {
    EXPECT_THAT(m->GetTitle(), ::testing::Not(::testing::HasSubstr("DIO2")));
  }
}

TEST(APIRouterTest, DIO2RouteThroughCorsAndMetrics) {
  auto dio2 = std::make_shared<FakeDIO2>();
  auto r = NewRouter(dio2);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  // Titles follow FromRS_DIO2_v1_statedetermination_<method>_<status class>. The PUT below,
  // answered 200, lands in PUT_2xx; the POST, answered 400, lands in POST_4xx.
  const std::string put_title = "FromRS_DIO2_v1_statedetermination_PUT_2xx";
  const std::string post_title = "FromRS_DIO2_v1_statedetermination_POST_4xx";
  // Counts are baselines because the registry is shared by every test in the process and may
  // already hold these titles.
  uint64_t puts = Count(put_title);
  uint64_t posts = Count(post_title);

  // Preflight: answered by CORS, reaches neither metrics nor the receiver.
  auto pre = Serve(**r, "OPTIONS", "/v1/statedetermination",
                   {{"Origin", "http://dio2"}, {"Access-Control-Request-Method", "PUT"}});
  EXPECT_EQ(pre.status, 200);
  EXPECT_EQ(pre.headers.Get("Access-Control-Allow-Methods"), "PUT, POST");
  EXPECT_TRUE(dio2->methods.empty());
  // No OPTIONS title exists yet, which shows the preflight was answered before the metrics layer.
  EXPECT_FALSE(HasMetric("FromRS_DIO2_v1_statedetermination_OPTIONS_2xx"));

  auto get = Serve(**r, "GET", "/v1/statedetermination");
  EXPECT_EQ(get.status, 405);
  // The 405 lists each allowed method as its own Allow value. OPTIONS is among them because a
  // non-preflight OPTIONS goes on to the receiver.
  EXPECT_THAT(get.headers.Values("Allow"), ::testing::UnorderedElementsAre("PUT", "POST", "OPTIONS"));

  auto put = Serve(**r, "PUT", "/v1/statedetermination", {{"Origin", "http://dio2"}});
  EXPECT_EQ(put.status, 200);
  EXPECT_EQ(put.headers.Get("Access-Control-Allow-Origin"), "*");
  dio2->status = 400;
  EXPECT_EQ(Serve(**r, "POST", "/v1/statedetermination").status, 400);
  dio2->status = 200;
  EXPECT_EQ(Serve(**r, "OPTIONS", "/v1/statedetermination").status, 200);  // not a preflight

  EXPECT_EQ(dio2->methods, (std::vector<std::string>{"PUT", "POST", "OPTIONS"}));
  EXPECT_EQ(dio2->route_names, (std::vector<std::string>{"deviceStatus", "deviceStatus", "deviceStatus"}));
  EXPECT_EQ(Count(put_title), puts + 1);
  EXPECT_EQ(Count(post_title), posts + 1);
  EXPECT_TRUE(HasMetric("FromRS_DIO2_v1_statedetermination_OPTIONS_2xx"));
}

TEST(APIRouterTest, ConfiguredOriginsReachCors) {
  RouterOptions o;
  o.cors_allowed_origins = {"https://console.local"};
  auto r = NewRouter(std::make_shared<FakeDIO2>(), o);
  ASSERT_TRUE(r.ok());
  auto other = Serve(**r, "PUT", "/v1/statedetermination", {{"Origin", "https://evil.example"}});
  EXPECT_FALSE(other.headers.Has("Access-Control-Allow-Origin"));
  auto ok = Serve(**r, "PUT", "/v1/statedetermination", {{"Origin", "https://console.local"}});
  EXPECT_EQ(ok.headers.Get("Access-Control-Allow-Origin"), "https://console.local");
}

// The whole road: the server serves the API router and the DIO2 timings reach the spool file.
TEST(APIRouterTest, ServedOverHttpAndWrittenToTheSpoolFile) {
  logging::testing::CaptureLog log;
  chainmonitoring::testing::TempDir dir;
  ASSERT_TRUE(dir.ok());
  configs::ChainMonitoringConfig mc;
  mc.service = "quarion";
  mc.spool_directory = dir.path();
  auto cm = chainmonitoring::Get();
  cm->WithConfig(mc);
  // The path check shows whether WithConfig took effect. If the registry writes elsewhere, the
  // spool file cannot be checked, so the test is skipped.
  if (cm->GetMetricsSpoolFilePath() != dir.File("quarion.txt")) GTEST_SKIP() << "registry configured elsewhere";

  auto dio2 = std::make_shared<FakeDIO2>();
  auto r = NewRouter(dio2);
  ASSERT_TRUE(r.ok());
  util::WaitGroup wg;
  // Port 0 asks for any free port. WaitListening returns the bound port, or 0 if the server is not
  // listening within 5 s.
  auto server = (*r)->ListenAndServe(wg, "127.0.0.1", 0);
  int port = server->WaitListening(5s);
  ASSERT_NE(port, 0);
  httplib::Client c("127.0.0.1", port);
  auto info = c.Get("/infoz");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->status, 200);
  EXPECT_EQ(info->get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(info->body, R"({"service_name":"quarion","readiness_conditions":{}})");
  for (const char* p : {"/livez", "/readyz"}) {
    auto res = c.Get(p);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, "");
  }
  auto put = c.Put("/v1/statedetermination", R"({"StateDeterminations":[]})", "application/json");
  ASSERT_TRUE(put);
  EXPECT_EQ(put->status, 200);
  EXPECT_EQ(dio2->Bodies().back(), R"({"StateDeterminations":[]})");
  // A body declared over the limit is refused before it is sent.
  EXPECT_THAT(RawExchange(port, "PUT /v1/statedetermination HTTP/1.1\r\nHost: a\r\nContent-Length: 1048577\r\n\r\nx"),
              ::testing::StartsWith("HTTP/1.1 413"));
  // 1048577 is 1048576 + 1. The 413 comes from the declared length alone, with only one byte sent,
  // so the receiver still holds just the first body.
  EXPECT_EQ(dio2->Bodies().size(), 1u);

  // Methods, paths and bodies are judged by the router and the handler, not before them.
  auto post_livez = c.Post("/livez", "", "text/plain");
  ASSERT_TRUE(post_livez);
  EXPECT_EQ(post_livez->status, 405);
  EXPECT_EQ(post_livez->get_header_value("Allow"), "GET");
  auto nope = c.Post("/nope", "", "text/plain");
  ASSERT_TRUE(nope);
  EXPECT_EQ(nope->status, 404);
  EXPECT_THAT(RawExchange(port, "TRACE /livez HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"),
              ::testing::AllOf(::testing::StartsWith("HTTP/1.1 405"), ::testing::HasSubstr("Allow: GET")));
  const uint64_t put_4xx = Count("FromRS_DIO2_v1_statedetermination_PUT_4xx");
  {
    std::lock_guard lock(dio2->mu);
    // Set under the lock because the server's threads read status in ServeHTTP.
    dio2->status = 400;
  }
  // A PUT with no body still reaches the receiver, which sees an empty body, answers 400 and is
  // counted under PUT_4xx.
  EXPECT_THAT(RawExchange(port, "PUT /v1/statedetermination HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"),
              ::testing::StartsWith("HTTP/1.1 400"));
  ASSERT_EQ(dio2->Bodies().size(), 2u);
  EXPECT_EQ(dio2->Bodies().back(), "");
  EXPECT_EQ(Count("FromRS_DIO2_v1_statedetermination_PUT_4xx"), put_4xx + 1);
  server->Shutdown();
  // A zero count after Shutdown means every server task added to the wait group has finished.
  EXPECT_EQ(wg.Count(), 0);

  // Flush writes the registry to quarion.txt in the spool directory, and a false result is taken
  // as success.
  ASSERT_FALSE(cm->Flush());
  std::ifstream in(dir.File("quarion.txt"));
  std::stringstream text;
  text << in.rdbuf();
  // Each timing metric appears as two lines: an average gauge in milliseconds and a per-minute
  // rate of its count.
  EXPECT_THAT(text.str(), ::testing::HasSubstr("quarion multi,gauge:ms FromRS_DIO2_v1_statedetermination_PUT_2xx,Avg "));
  EXPECT_THAT(text.str(), ::testing::HasSubstr("quarion multi,rate:/m FromRS_DIO2_v1_statedetermination_PUT_2xx,Count "));
}

}  // namespace
}  // namespace quarion::api
