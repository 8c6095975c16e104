/*
 * Tests the health router. NewRouter gives a router that serves /infoz, /livez and /readyz;
 * readiness conditions made on it decide /readyz and are listed in /infoz. Route groups add
 * handlers with group and per-route middleware, and the router reports 404, 405 and which requests
 * may block. Most tests call ServeHTTP directly through Serve; one serves over a real socket.
 */
#include "health/router.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "logging/capture.h"

namespace quarion::health {
namespace {

using namespace std::chrono_literals;

// Builds a request with only method and path, runs it through the router on this thread and
// returns the filled response, so no socket is needed.
async::Response Serve(Router& r, const std::string& method, const std::string& path) {
  async::Request req;
  req.method = method;
  req.path = path;
  async::Response res;
  r.ServeHTTP(req, res);
  return res;
}

// EXPECT_TRUE is used here because ASSERT_* can only return from functions that return void.
std::shared_ptr<Router> Make() {
  auto r = NewRouter("quarion");
  EXPECT_TRUE(r.ok()) << r.error().Text();
  return *r;
}

TEST(HealthRouterTest, HealthPathsOfAServiceWithoutConditions) {
  auto r = Make();
  auto info = Serve(*r, "GET", "/infoz");
  EXPECT_EQ(info.status, 200);
  EXPECT_EQ(info.headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(info.body, R"({"service_name":"quarion","readiness_conditions":{}})");
  for (const char* p : {"/livez", "/readyz"}) {
    auto res = Serve(*r, "GET", p);
    EXPECT_EQ(res.status, 200) << p;
    EXPECT_EQ(res.body, "") << p;
  }
}

TEST(HealthRouterTest, ReadinessFollowsTheConditions) {
  auto r = Make();
  auto db = r->NewReadinessCondition("db");
  auto amqp = r->NewReadinessCondition("amqp");
  amqp->SetConditionState(true);
  // One false condition (db) is enough for /readyz to answer 500, even though amqp is true.
  EXPECT_EQ(Serve(*r, "GET", "/readyz").status, 500);
  auto info = Serve(*r, "GET", "/infoz");
  EXPECT_EQ(info.status, 200);
  // Conditions are listed by name, amqp before db, though db was created first.
  EXPECT_EQ(info.body, R"({"service_name":"quarion","readiness_conditions":{"amqp":true,"db":false}})");
  db->SetConditionState(true);
  EXPECT_EQ(Serve(*r, "GET", "/readyz").status, 200);

  // A standalone set built from a map: a name it does not hold reports false, and an empty set
  // counts as all ready.
  ReadinessConditions conds(ReadinessConditions::Map{{"db", db}});
  EXPECT_TRUE(conds.AllReady());
  EXPECT_TRUE(conds.GetConditionState("db"));
  EXPECT_FALSE(conds.GetConditionState("missing"));
  EXPECT_TRUE(ReadinessConditions().AllReady());
}

TEST(HealthRouterTest, UnknownPathAndWrongMethod) {
  auto r = Make();
  auto missing = Serve(*r, "GET", "/nothing");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "404 page not found\n");
  // A trailing slash does not match the route and gives 404.
  EXPECT_EQ(Serve(*r, "GET", "/livez/").status, 404);
  auto wrong = Serve(*r, "PUT", "/livez");
  EXPECT_EQ(wrong.status, 405);
  EXPECT_EQ(wrong.body, "");
  // A known path with a wrong method gives 405 with an empty body and an Allow header listing the
  // one method.
  EXPECT_EQ(wrong.headers.Values("Allow"), std::vector<std::string>{"GET"});
}

TEST(HealthRouterTest, ConfiguredPathsAndTheirNames) {
  // Route names are keyed by path and method ("/livez-GET"). The configured strings are stored as
  // given, with or without a leading slash, while the route is still served at /livez.
  auto r = NewRouterWithConfig("svc", "/infoz", "livez", "readyz");
  ASSERT_TRUE(r.ok());
  const auto& names = (*r)->route_names();
  EXPECT_EQ(names.at("/infoz-GET"), "/infoz");
  EXPECT_EQ(names.at("/livez-GET"), "livez");
  EXPECT_EQ(names.at("/readyz-GET"), "readyz");
  EXPECT_EQ(Serve(**r, "GET", "/livez").status, 200);
}

TEST(HealthRouterTest, MiddlewareRunsInOrderAndSeesTheRouteName) {
  auto r = Make();
  std::vector<std::string> trace;
  // Each middleware records its label and the route name from the request, then calls the next
  // handler.
  auto mw = [&trace](std::string label) -> async::Middleware {
    return [&trace, label](async::Handler next) {
      return [&trace, label, next](async::Request& q, async::Response& s) {
        trace.push_back(label + ":" + GetRouteNameFromCtx(q));
        next(q, s);
      };
    };
  };
  auto g = NewRouteGroup();
  g->WithMiddleware({mw("A")});
  g->WithMiddleware({mw("B")});
  g->WithHandlerFunc(
      "/v1/x", "PUT", "",
      [&trace](async::Request& q, async::Response& s) {
        trace.push_back("handler:" + q.route_pattern);
        s.status = 202;
      },
      {mw("C"), mw("D")});
  g->WithHandlerFunc("/v1/x", "POST", "named", [](async::Request&, async::Response& s) { s.status = 201; });
  // RegisterGroup returns an error value that tests false on success.
  ASSERT_FALSE(r->RegisterGroup(g));
  EXPECT_EQ(Serve(*r, "PUT", "/v1/x").status, 202);
  // Group middleware runs in the order it was added, then the route's own middleware, then the
  // handler. With an empty name the route name is "path-METHOD", while route_pattern holds the
  // path alone.
  EXPECT_EQ(trace, (std::vector<std::string>{"A:/v1/x-PUT", "B:/v1/x-PUT", "C:/v1/x-PUT", "D:/v1/x-PUT",
                                             "handler:/v1/x"}));
  trace.clear();
  EXPECT_EQ(Serve(*r, "POST", "/v1/x").status, 201);
  // The POST route has a name and no middleware of its own, so only A and B run and they see
  // "named".
  EXPECT_EQ(trace, (std::vector<std::string>{"A:named", "B:named"}));
  auto wrong = Serve(*r, "GET", "/v1/x");
  EXPECT_EQ(wrong.status, 405);
  // The 405 for a group path lists every method registered on it.
  EXPECT_THAT(wrong.headers.Values("Allow"), ::testing::UnorderedElementsAre("PUT", "POST"));
}

class Echo : public async::HttpHandler {
 public:
  void ServeHTTP(async::Request& q, async::Response& s) override { s.body = "object " + q.method; }
};

TEST(HealthRouterTest, HandlerObjectsAreServed) {
  auto r = Make();
  auto g = NewRouteGroup();
  g->WithHandler("/v1/obj", "PUT", "obj", std::make_shared<Echo>());
  ASSERT_FALSE(r->RegisterGroup(g));
  EXPECT_EQ(Serve(*r, "PUT", "/v1/obj").body, "object PUT");
}

// Only a request that reaches a mounted group route with its method may block; health paths and
// answers the router makes itself (404, 405) may not.
TEST(HealthRouterTest, OnlyTheRoutesOfMountedGroupsMayBlock) {
  auto r = *NewRouter("svc");
  auto group = NewRouteGroup();
  group->WithHandlerFunc("/v1/x", "PUT", "x", [](async::Request&, async::Response&) {});
  ASSERT_FALSE(r->RegisterGroup(group));
  struct Case {
    const char* method;
    const char* path;
    bool may_block;
  };
  for (const Case& c : {
           Case{"GET", "/livez", false}, Case{"GET", "/infoz", false}, Case{"GET", "/readyz", false},
           Case{"POST", "/livez", false},  // 405 from the router
           Case{"GET", "/nope", false},    // 404 from the router
           Case{"GET", "/v1/x", false},    // 405
           Case{"PUT", "/v1/x", true},
       }) {
    async::Request req;
    req.method = c.method;
    req.path = c.path;
    EXPECT_EQ(r->MayBlock(req), c.may_block) << c.method << " " << c.path;
  }
}

// An empty group fails validation with an error matched by ErrRouteGroupValidation. Null handlers
// are not added, so that group stays empty. A null group fails with "nil object". After these
// failures /v1/a is not registered.
TEST(HealthRouterTest, GroupValidation) {
  auto r = Make();
  auto empty = NewRouteGroup();
  util::Error err = r->RegisterGroup(empty);
  EXPECT_EQ(err.Text(), "route group validation error: no routes supplied");
  EXPECT_TRUE(util::Is(err, ErrRouteGroupValidation()));

  // A missing handler leaves the group unchanged.
  auto g = NewRouteGroup();
  g->WithHandler("/v1/a", "PUT", "a", nullptr);
  g->WithHandlerFunc("/v1/a", "PUT", "a", nullptr);
  EXPECT_EQ(g->Validate().Text(), "route group validation error: no routes supplied");

  err = r->RegisterGroup(nullptr);
  EXPECT_EQ(err.Text(), "route group validation error: nil object");
  EXPECT_TRUE(util::Is(err, ErrRouteGroupValidation()));
  EXPECT_EQ(Serve(*r, "PUT", "/v1/a").status, 404);
}

// Both ":id" and "{name}" mark a parameter segment. The literal "/v1/status" wins over "/v1/:id"
// though it was registered second, and an empty segment such as "/v1/" matches no parameter.
TEST(MuxTest, LiteralSegmentsWinOverParameters) {
  Mux m;
  auto tag = [](std::string t) {
    return [t](async::Request& q, async::Response& s) { s.body = t + " " + q.route_pattern; };
  };
  m.Handle("GET", "/v1/:id", tag("param"));
  m.Handle("GET", "/v1/status", tag("literal"));
  m.Handle("GET", "/v2/{name}/x", tag("braces"));
  auto get = [&](const std::string& path) {
    async::Request q;
    q.method = "GET";
    q.path = path;
    async::Response s;
    m.ServeHTTP(q, s);
    return s.status == 200 ? s.body : std::to_string(s.status);
  };
  EXPECT_EQ(get("/v1/status"), "literal /v1/status");
  EXPECT_EQ(get("/v1/42"), "param /v1/:id");
  EXPECT_EQ(get("/v1/"), "404");
  EXPECT_EQ(get("/v2/abc/x"), "braces /v2/{name}/x");
  EXPECT_EQ(get("/v2/abc"), "404");
}

// Port 0 lets the system pick a free port, which WaitListening returns (0 here counts as failure).
// After Shutdown the wait group count is back to zero.
TEST(HealthRouterTest, ServedOverHttp) {
  logging::testing::CaptureLog log;
  auto r = Make();
  util::WaitGroup wg;
  auto server = r->ListenAndServe(wg, "127.0.0.1", 0);
  int port = server->WaitListening(5s);
  ASSERT_NE(port, 0);
  httplib::Client c("127.0.0.1", port);
  auto info = c.Get("/infoz");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->status, 200);
  EXPECT_EQ(info->get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(info->body, R"({"service_name":"quarion","readiness_conditions":{}})");
  auto live = c.Get("/livez");
  ASSERT_TRUE(live);
  EXPECT_EQ(live->status, 200);
  EXPECT_EQ(live->body, "");
  auto missing = c.Get("/missing");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, "404 page not found\n");
  server->Shutdown();
  EXPECT_EQ(wg.Count(), 0);
}

}  // namespace
}  // namespace quarion::health
