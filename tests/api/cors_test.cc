#include "api/cors.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "config/config.h"

namespace quarion::api {
namespace {

struct Outcome {
  async::Response res;
  // Set only by the inner handler, so false means the wrapper answered the request itself.
  bool passed_on = false;
};

Outcome Through(const CorsOptions& o, const std::string& method, std::vector<std::pair<std::string, std::string>> headers) {
  Outcome out;
  // Captures out by reference, which is sound because the handler runs inside Through before out
  // is returned.
  async::Handler inner = [&out](async::Request&, async::Response& res) {
    out.passed_on = true;
    res.status = 200;
  };
  async::Request req;
  req.method = method;
  req.path = "/v1/statedetermination";
  for (auto& [k, v] : headers) req.headers.Add(k, v);
  Cors(o)(inner)(req, out.res);
  return out;
}

TEST(CorsTest, PreflightIsAnsweredHereForEveryOrigin) {
  auto out = Through(CorsOptions{}, "OPTIONS",
                 {{"Origin", "http://dio2.local"}, {"Access-Control-Request-Method", "PUT"},
                  {"Access-Control-Request-Headers", "content-type, accept"}});
  EXPECT_FALSE(out.passed_on);
  EXPECT_EQ(out.res.status, 200);
  EXPECT_EQ(out.res.body, "");
  EXPECT_EQ(out.res.headers.Get("Access-Control-Allow-Origin"), "*");
  // The allowed methods come from the wrapper, not the request: asking for PUT still gets both PUT
  // and POST, while the requested headers are echoed back as sent.
  EXPECT_EQ(out.res.headers.Get("Access-Control-Allow-Methods"), "PUT, POST");
  EXPECT_EQ(out.res.headers.Get("Access-Control-Allow-Headers"), "content-type, accept");
  EXPECT_FALSE(out.res.headers.Has("Access-Control-Allow-Credentials"));
  EXPECT_FALSE(out.res.headers.Has("Access-Control-Max-Age"));
}

TEST(CorsTest, PreflightOutsideThePolicyGetsNoCorsHeaders) {
  // Each case breaks the policy in one way: a method other than PUT or POST, a header not allowed,
  // or no Origin at all. All three are still answered here, only without an Allow-Origin.
  const std::vector<std::vector<std::pair<std::string, std::string>>> cases = {
      {{"Origin", "http://a"}, {"Access-Control-Request-Method", "DELETE"}},
      {{"Origin", "http://a"}, {"Access-Control-Request-Method", "PUT"}, {"Access-Control-Request-Headers", "X-Secret"}},
      {{"Access-Control-Request-Method", "PUT"}},  // no origin
  };
  for (const auto& headers : cases) {
    auto out = Through(CorsOptions{}, "OPTIONS", headers);
    EXPECT_FALSE(out.passed_on);
    EXPECT_EQ(out.res.status, 200);
    EXPECT_FALSE(out.res.headers.Has("Access-Control-Allow-Origin"));
  }
}

TEST(CorsTest, ActualRequestsGoOnWithTheirHeaders) {
  auto put = Through(CorsOptions{}, "PUT", {{"Origin", "http://dio2.local"}});
  EXPECT_TRUE(put.passed_on);
  EXPECT_EQ(put.res.headers.Get("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(put.res.headers.Get("Vary"), "Origin");
  auto no_origin = Through(CorsOptions{}, "PUT", {});
  EXPECT_TRUE(no_origin.passed_on);
  EXPECT_FALSE(no_origin.res.headers.Has("Access-Control-Allow-Origin"));
  auto plain_options = Through(CorsOptions{}, "OPTIONS", {{"Origin", "http://dio2.local"}});
  EXPECT_TRUE(plain_options.passed_on);  // not a preflight
}

TEST(CorsTest, ConfiguredOriginsOnly) {
  CorsOptions o;
  // Listed with a capital letter, so the match below must ignore case, and the header then echoes
  // the request's own spelling rather than the listed one.
  o.allowed_origins = {"https://Console.local"};
  auto ok = Through(o, "POST", {{"Origin", "https://console.local"}});
  EXPECT_TRUE(ok.passed_on);
  EXPECT_EQ(ok.res.headers.Get("Access-Control-Allow-Origin"), "https://console.local");
  auto other = Through(o, "POST", {{"Origin", "https://evil.example"}});
  EXPECT_TRUE(other.passed_on);
  EXPECT_FALSE(other.res.headers.Has("Access-Control-Allow-Origin"));
  auto preflight = Through(o, "OPTIONS", {{"Origin", "https://evil.example"}, {"Access-Control-Request-Method", "PUT"}});
  EXPECT_FALSE(preflight.res.headers.Has("Access-Control-Allow-Origin"));
  // An empty list allows no origin at all, unlike the default, which holds "*".
  o.allowed_origins = {};
  EXPECT_FALSE(Through(o, "POST", {{"Origin", "https://console.local"}}).res.headers.Has("Access-Control-Allow-Origin"));
}

TEST(CorsSettingTest, DefaultAllowsEveryOriginAndTheEnvironmentNamesAList) {
  // Cleared first and again at the end, so a value from outside cannot change the default and this
  // test's value does not reach later loads.
  unsetenv("QUARION__API__CORS_ALLOWED_ORIGINS");
  auto c = config::LoadForConfigName("");
  ASSERT_TRUE(c.ok()) << c.error().Text();
  EXPECT_EQ(c->api.cors_allowed_origins, std::vector<std::string>{"*"});
  EXPECT_EQ(c->api.host, "");
  // Entries are split on commas and trimmed, and the empty entry between the two commas is
  // dropped, which leaves two origins.
  setenv("QUARION__API__CORS_ALLOWED_ORIGINS", " https://a.local , ,https://b.local:8443", 1);
  c = config::LoadForConfigName("");
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->api.cors_allowed_origins, (std::vector<std::string>{"https://a.local", "https://b.local:8443"}));
  unsetenv("QUARION__API__CORS_ALLOWED_ORIGINS");
}

}  // namespace
}  // namespace quarion::api
