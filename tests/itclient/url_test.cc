#include "itclient/url.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "itclient/records.h"

namespace quarion::itclient {
namespace {

struct Case {
  const char* base;
  const char* endpoint;
  const char* want;  // nullptr: an error
};

TEST(GetITURLTest, Table) {
  const Case cases[] = {
      {"itplatform.onrsu.local", "/v1/gnssdata", "http://itplatform.onrsu.local:8080/v1/gnssdata"},
      {"10.1.2.3", "/v1/statedetermination", "http://10.1.2.3:8080/v1/statedetermination"},
      {"http://it.local:9000", "/v1/statedetermination", "http://it.local:9000/v1/statedetermination"},
      {"https://it.local/api/", "v1/gnssdata", "https://it.local/api/v1/gnssdata"},
      {"http://it.local/api", "/v1/gnssdata", "http://it.local/api/v1/gnssdata"},
      {"http://it.local/a//b/../c", "/v1/x/", "http://it.local/a/c/v1/x/"},
      {"http://it.local/base?x=1#frag", "/v1/gnssdata", "http://it.local/base/v1/gnssdata?x=1#frag"},
      {"http://[::1]:8081", "/v1/x", "http://[::1]:8081/v1/x"},
      {"/relative/base", "v1/x", "/relative/base/v1/x"},
      {"", "/v1/gnssdata", "http://:8080/v1/gnssdata"},
      {"it.local:9000", "/v1/gnssdata", nullptr},  // not a URL, and not a host name either
      {"bad host", "/v1/gnssdata", nullptr},
  };
  for (const auto& c : cases) {
    auto u = GetITURL(c.base, c.endpoint);
    if (!c.want) {
      EXPECT_FALSE(u.ok()) << c.base << " gave " << (u.ok() ? u->String() : "");
      continue;
    }
    ASSERT_TRUE(u.ok()) << c.base << ": " << u.error().Text();
    EXPECT_EQ(u->String(), c.want) << c.base;
  }
}

TEST(ParseRequestURITest, PartsAndRedaction) {
  auto u = ParseRequestURI("https://user:s3cret@it.local:8443/v1/x?a=b");
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->host, "it.local");
  EXPECT_EQ(u->port, "8443");
  EXPECT_EQ(u->path, "/v1/x");
  EXPECT_EQ(u->query, "a=b");
  EXPECT_EQ(u->String(), "https://user:s3cret@it.local:8443/v1/x?a=b");
  EXPECT_EQ(u->Redacted(), "https://xxxxx@it.local:8443/v1/x?a=b");

  EXPECT_EQ(ParseRequestURI("").error().Text(), "parse \"\": empty url");
  EXPECT_EQ(ParseRequestURI("it.local").error().Text(), "parse \"it.local\": invalid URI for request");
  EXPECT_EQ(ParseRequestURI("http://h:80:80/").error().Text(), "parse \"http://h:80:80/\": invalid port \":80:80\" after host");
  EXPECT_FALSE(ParseRequestURI("http://h/\n").ok());
}

class EnvGuard {
 public:
  EnvGuard() {
    for (const char* n : {"IT_TEST_URL", "IT_HOST"}) unsetenv(n);
  }
  ~EnvGuard() {
    for (const char* n : {"IT_TEST_URL", "IT_HOST"}) unsetenv(n);
  }
};

TEST(GetITURLFromEnvTest, WholeURLOrHostWithEndpoint) {
  EnvGuard guard;
  auto builtin = GetITURLFromEnv("IT_TEST_URL", "/v1/rollingstockspeedoverground");
  ASSERT_TRUE(builtin.ok());
  EXPECT_EQ(builtin->String(), std::string("http://") + kBuiltinITHost + ":8080/v1/rollingstockspeedoverground");

  setenv("IT_TEST_URL", "default", 1);
  setenv("IT_HOST", "it.example", 1);
  EXPECT_EQ(GetITURLFromEnv("IT_TEST_URL", "/v1/statedetermination")->String(),
            "http://it.example:8080/v1/statedetermination");

  setenv("IT_HOST", "", 1);
  EXPECT_EQ(GetITURLFromEnv("IT_TEST_URL", "/v1/statedetermination")->String(), "http://:8080/v1/statedetermination");

  setenv("IT_TEST_URL", "http://other:1234/exact/path", 1);
  EXPECT_EQ(GetITURLFromEnv("IT_TEST_URL", "/v1/statedetermination")->String(), "http://other:1234/exact/path");

  setenv("IT_TEST_URL", "not a url", 1);
  EXPECT_FALSE(GetITURLFromEnv("IT_TEST_URL", "/v1/x").ok());
}

TEST(RecordsTest, KeysInOrder) {
  nlohmann::ordered_json body;
  body["QVD-Header"] = QVDHeader{"2401", "2023-11-10T10:50:30.000Z"};
  body["metaData"] = MeasurementMetaData{"TCMS", "2023-11-10T10:50:29.000Z"};
  EXPECT_EQ(body.dump(),
            R"({"QVD-Header":{"rollingStockNumber":"2401","timeOfGeneration":"2023-11-10T10:50:30.000Z"},)"
            R"("metaData":{"source":"TCMS","timeOfMeasurement":"2023-11-10T10:50:29.000Z"}})");
  nlohmann::ordered_json empty = QVDHeader{};
  EXPECT_EQ(empty.dump(), R"({"rollingStockNumber":"","timeOfGeneration":""})");
}

}  // namespace
}  // namespace quarion::itclient
