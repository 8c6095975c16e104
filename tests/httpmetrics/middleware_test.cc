/*
 * Tests server-side request metrics. NewMiddleware ties a title to a chain monitoring instance,
 * ObservePath registers the path patterns to watch, and HandlerProvider wraps a handler so each
 * request on an observed path adds a duration to a histogram named by title, pattern, method and
 * status class. The last test checks MetricsMiddleware, which reports each request to a
 * MetricsRecorder after the wrapped handler returns.
 */
#include "httpmetrics/middleware.h"

#include <gtest/gtest.h>

namespace quarion::httpmetrics {
namespace {

using namespace std::chrono_literals;

class MiddlewareTest : public ::testing::Test {
 protected:
  std::shared_ptr<chainmonitoring::ChainMonitoring> cm_ = chainmonitoring::ChainMonitoring::New();

  std::vector<std::string> Titles() {
    std::vector<std::string> out;
    for (const auto& m : cm_->GetGenericMetrics()) out.push_back(m->GetTitle());
    return out;
  }
  // Number of samples recorded under the title.
  uint64_t Count(const std::string& title) { return cm_->Histogram(title)->GetCount(); }

  // Runs the handler on this thread with a request holding only method and path.
  static async::Response Call(const async::Handler& h, const std::string& method, const std::string& path) {
    async::Request req;
    req.method = method;
    req.path = path;
    async::Response res;
    h(req, res);
    return res;
  }
};

// Returns a handler that only sets the given status, so tests can choose the status class.
async::Handler Answer(int status) {
  return [status](async::Request&, async::Response& res) { res.status = status; };
}

TEST_F(MiddlewareTest, RecordsPerPatternMethodAndClass) {
  auto mw = NewMiddleware(cm_, "FromRS_DIO2");
  ASSERT_TRUE(mw.ok());
  ASSERT_FALSE((*mw)->ObservePath("/v1/statedetermination"));
  auto ok = (*mw)->HandlerProvider("")(Answer(200));
  auto bad = (*mw)->HandlerProvider("")(Answer(422));
  EXPECT_EQ(Call(ok, "PUT", "/v1/statedetermination").status, 200);
  Call(ok, "PUT", "/v1/statedetermination");
  Call(bad, "POST", "/v1/statedetermination");
  Call(ok, "PUT", "/v1/other");  // matches no pattern: not recorded
  // 200 and 422 fall into 2xx and 4xx. Method and class both split the histograms, so PUT and POST
  // on one path get separate titles.
  EXPECT_EQ(Titles(), (std::vector<std::string>{"FromRS_DIO2_v1_statedetermination_POST_4xx",
                                                "FromRS_DIO2_v1_statedetermination_PUT_2xx"}));
  EXPECT_EQ(Count("FromRS_DIO2_v1_statedetermination_PUT_2xx"), 2u);
  EXPECT_EQ(Count("FromRS_DIO2_v1_statedetermination_POST_4xx"), 1u);
  auto lines = cm_->Histogram("FromRS_DIO2_v1_statedetermination_PUT_2xx")->GetLines();
  // Each histogram renders five lines; the first is the average as a millisecond gauge.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_NE(lines[0].find("multi,gauge:ms FromRS_DIO2_v1_statedetermination_PUT_2xx,Avg"), std::string::npos);
}

TEST_F(MiddlewareTest, RootPatternGivesNoPatternPart) {
  auto mw = NewMiddleware(cm_, "Svc").value();
  ASSERT_FALSE(mw->ObservePath("/"));
  Call(mw->HandlerProvider("")(Answer(204)), "GET", "/");
  // The root pattern adds no pattern part, leaving title, method and class.
  EXPECT_EQ(Titles(), std::vector<std::string>{"Svc_GET_2xx"});
}

TEST_F(MiddlewareTest, ConstructionErrors) {
  EXPECT_EQ(NewMiddleware(nullptr, "T").error().Text(), "invalid cm instance, must not be nil");
  // The empty title and the title with a blank are both refused.
  EXPECT_EQ(NewMiddleware(cm_, "").error().Text(), "invalid title name, contains spaces or special characters");
  EXPECT_EQ(NewMiddleware(cm_, "a b").error().Text(), "invalid title name, contains spaces or special characters");
}

// Keeps the properties and duration of every duration report and counts the other recorder calls.
class FakeRecorder : public MetricsRecorder {
 public:
  void ObserveHTTPRequestDuration(const HTTPReqProperties& p, util::Duration d) override {
    seen.push_back(p);
    durations.push_back(d);
  }
  void ObserveHTTPResponseSize(const HTTPReqProperties&, int64_t) override { ++other_calls; }
  void AddInflightRequests(const HTTPProperties&, int) override { ++other_calls; }
  std::vector<HTTPReqProperties> seen;
  std::vector<util::Duration> durations;
  int other_calls = 0;
};

TEST(MetricsMiddlewareTest, ReportsOnceAfterTheHandlerWithItsProperties) {
  auto rec = std::make_shared<FakeRecorder>();
  MetricsMiddlewareConfig cfg;
  cfg.recorder = rec;
  cfg.service = "S";
  std::vector<size_t> reports_seen_by_handler;
  // Records how many reports existed when the handler ran; 0 and then 1 shows each report comes
  // after its handler, once per request.
  async::Handler inner = [&](async::Request&, async::Response& res) {
    reports_seen_by_handler.push_back(rec->seen.size());
    res.status = 503;
  };
  async::Request req;
  req.method = "PUT";
  req.path = "/v1/x";
  async::Response res;
  MetricsMiddleware(cfg, "")(inner)(req, res);
  // With an empty id the request path is used as the id; "fixed-id" is used as given.
  MetricsMiddleware(cfg, "fixed-id")(inner)(req, res);
  EXPECT_EQ(reports_seen_by_handler, (std::vector<size_t>{0, 1}));
  ASSERT_EQ(rec->seen.size(), 2u);
  EXPECT_EQ(rec->seen[0].service, "S");
  EXPECT_EQ(rec->seen[0].id, "/v1/x");
  EXPECT_EQ(rec->seen[0].method, "PUT");
  // Status 503 is reported as the class "5xx".
  EXPECT_EQ(rec->seen[0].code, "5xx");
  EXPECT_EQ(rec->seen[1].id, "fixed-id");
  // Neither request led to a response-size or in-flight report.
  EXPECT_EQ(rec->other_calls, 0);
  EXPECT_GE(rec->durations[0], util::Duration{0});
}

}  // namespace
}  // namespace quarion::httpmetrics
