/*
 * Tests cover configuration loading in several layers. LoadForConfigName("") gives the base
 * defaults. Load picks per-type defaults from HUVA_RSU_TYPE. Environment variables override values
 * either through QUARION__ names, where double underscores separate the levels, or through fixed
 * names, which win. Bad values must fail the load with exact texts. ScopedEnv unsets its variables
 * and resets the rollingstock cache at scope end, so each case starts from a clean environment and
 * a fresh type lookup. The layered file loader, boolean parsing in env, and the fatal exit without
 * a type are checked too.
 */
#include "config/config.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "config/layered_loader.h"
#include "configutil/configutil.h"
#include "env/env.h"
#include "rollingstock/rollingstock.h"

namespace quarion::config {
namespace {

using namespace std::chrono_literals;

// Sets variables for one test and removes them after it.
class ScopedEnv {
 public:
  // setenv overwrites an existing value. Returning *this allows chaining. A name set twice is
  // recorded twice, and unsetting it twice does no harm.
  ScopedEnv& Set(const char* name, const char* value) {
    setenv(name, value, 1);
    names_.push_back(name);
    return *this;
  }
  // Resetting the cache after unsetting makes the next test read HUVA_RSU_TYPE anew instead of
  // reusing a cached type.
  ~ScopedEnv() {
    for (const auto& n : names_) unsetenv(n.c_str());
    rollingstock::ResetCacheForTesting();
  }

 private:
  std::vector<std::string> names_;
};

// The GNSS stream address defaults to hosts.ems. Every stream handler defaults to 30 s and 5
// requests, while the CCU handler uses 60 s.
TEST(ConfigTest, BaseDefaults) {
  auto c = LoadForConfigName("");
  ASSERT_TRUE(c.ok()) << c.error().Text();
  EXPECT_EQ(c->api.port, 5011u);
  EXPECT_EQ(c->masterdata, "/opt/share/masterdata/");
  EXPECT_EQ(c->logging.level, logging::Level::kDebug);
  EXPECT_FALSE(c->logging.json);
  EXPECT_EQ(c->metrics.spool_directory, "/var/lib/check_mk_agent/spool");
  EXPECT_EQ(c->metrics.flush_interval, 0s);
  EXPECT_EQ(c->hosts.amqp.authentication, "SASL");
  EXPECT_EQ(c->hosts.amqp.identifier, "orvqlx-quarion");
  EXPECT_EQ(c->hosts.amqp.url, "");
  EXPECT_FALSE(c->hosts.ems.empty());
  EXPECT_EQ(c->streams.gnss.address, c->hosts.ems);
  EXPECT_FALSE(c->hal.dio2.enabled);
  EXPECT_TRUE(c->hal.ccu.enabled);
  EXPECT_EQ(c->hal.ccu.interval, 1s);
  EXPECT_EQ(c->hal.ccu.timeout, 5s);
  EXPECT_EQ(c->hal.ccu.handler.cb_interval, 60s);
  EXPECT_EQ(c->hal.ccu.handler.cb_maxrequests, 5u);
  EXPECT_FALSE(c->hal.flirt_tcms.enabled);
  EXPECT_EQ(c->streams.gnss.interval, 1s);
  EXPECT_EQ(c->streams.doorslocked.interval, 30s);
  for (const auto* s : {&c->streams.gnss, &c->streams.doorslocked, &c->streams.nearstop}) {
    EXPECT_TRUE(s->enabled);
    EXPECT_EQ(s->handler.cb_interval, 30s);
    EXPECT_EQ(s->handler.cb_maxrequests, 5u);
  }
}

// Type matching ignores case ("kvo" gives KVO) and finds a key inside the value ("xTASPx" gives
// TASP). VIRM keeps the base 1 s GNSS interval, and an empty type gives an empty config name.
TEST(ConfigTest, PerTypeDefaults) {
  struct Case {
    const char* rsu_type;
    const char* config_name;
    bool tcms;
    util::Duration gnss_interval;
  };
  const Case cases[] = {
      {"WQX12", "FLIRT", true, 1s},         {"kvo", "KVO", false, 3s},
      {"FLIRT TAG", "FLIRT_TAG", true, 3s}, {"RNU", "RNU", false, 3s},
      {"xTASPx", "TASP", false, 3s},        {"VIRM", "VIRM", false, 1s},  // no file of its own
      {"", "", false, 1s},
      // Two keys: the first in the fixed order wins, whatever the map order.
      {"KVO-WQX", "FLIRT", true, 1s},       {"TASP RNU", "RNU", false, 3s},
  };
  for (const auto& c : cases) {
    ScopedEnv env;
    env.Set("HUVA_RSU_TYPE", c.rsu_type);
    EXPECT_EQ(configutil::GetConfigRollingStockType(), c.config_name) << c.rsu_type;
    auto cfg = Load();
    ASSERT_TRUE(cfg.ok()) << cfg.error().Text();
    EXPECT_EQ(cfg->hal.flirt_tcms.enabled, c.tcms) << c.rsu_type;
    EXPECT_EQ(cfg->streams.gnss.interval, c.gnss_interval) << c.rsu_type;
  }
}

// DIO2 for KVO needs HUVA_RSU_DIO2, whose value is trimmed (" yes "). For VIRM, ENABLE_DIO2SUPPORT
// turns it on. The cache is reset by hand because the type changes within the same ScopedEnv.
TEST(ConfigTest, Dio2NeedsTheSwitchToo) {
  ScopedEnv env;
  env.Set("HUVA_RSU_TYPE", "kvo");
  EXPECT_FALSE(Load()->hal.dio2.enabled);  // HUVA_RSU_DIO2 defaults to false
  env.Set("HUVA_RSU_DIO2", " yes ");
  EXPECT_TRUE(Load()->hal.dio2.enabled);
  env.Set("HUVA_RSU_TYPE", "VIRM");
  rollingstock::ResetCacheForTesting();
  EXPECT_FALSE(Load()->hal.dio2.enabled);  // base default false
  env.Set("ENABLE_DIO2SUPPORT", "true");
  EXPECT_TRUE(Load()->hal.dio2.enabled);
}

// "1m30s" parses to 90 s, and 65535 is the highest port accepted. IT_HOST sets both hosts.ems and
// the GNSS address.
TEST(ConfigTest, EnvironmentLayers) {
  ScopedEnv env;
  env.Set("QUARION__STREAMS__GNSS__INTERVAL", "7s")
      .Set("QUARION__METRICS__SPOOL_DIRECTORY", "/tmp/spool-a")
      .Set("QUARION__LOGGING__JSON", "true")
      .Set("LOG_JSON", "false")  // fixed names win over prefixed ones
      .Set("QUARION__HAL__CCU__HANDLER__CB_MAXREQUESTS", "9")
      .Set("IT_GNSSDATA_URL", "http://gnss.example:8080")
      .Set("IT_HOST", "it.example")  // and IT_HOST wins over IT_GNSSDATA_URL
      .Set("METRICS_FLUSHINTERVAL", "1m30s")
      .Set("AMQP_SECRET", "s3cret")
      .Set("QUARION__API__PORT", "65535");
  auto c = LoadForConfigName("");
  ASSERT_TRUE(c.ok()) << c.error().Text();
  EXPECT_EQ(c->streams.gnss.interval, 7s);
  EXPECT_EQ(c->metrics.spool_directory, "/tmp/spool-a");
  EXPECT_FALSE(c->logging.json);
  EXPECT_EQ(c->hal.ccu.handler.cb_maxrequests, 9u);
  EXPECT_EQ(c->hosts.ems, "it.example");
  EXPECT_EQ(c->streams.gnss.address, "it.example");
  EXPECT_EQ(c->metrics.flush_interval, 90s);
  EXPECT_EQ(c->hosts.amqp.secret, "s3cret");
  EXPECT_EQ(c->api.port, 65535u);
  // The shared handler block stays separate per stream.
  EXPECT_EQ(c->streams.doorslocked.handler.cb_maxrequests, 5u);
}

// IT_HOST counts as set even when empty, so it still clears the GNSS address.
TEST(ConfigTest, EmptyItHostStillReplacesGnssAddress) {
  ScopedEnv env;
  env.Set("IT_HOST", "");
  auto c = LoadForConfigName("");
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->streams.gnss.address, "");
}

// Switch values are trimmed and ignore case, so "  yes " disables the CCU client and "0" leaves it
// on. DISABLE_FLIRTTCMSCLIENT=False turns TCMS on even without a FLIRT type. ENV must be exactly
// "development" to raise the level to trace.
TEST(ConfigTest, Switches) {
  struct Case {
    const char* name;
    const char* value;
    bool ccu, tcms;
    logging::Level level;
  };
  const Case cases[] = {
      {"DISABLE_CCUCLIENT", "  yes ", false, false, logging::Level::kDebug},
      {"DISABLE_CCUCLIENT", "0", true, false, logging::Level::kDebug},
      {"DISABLE_FLIRTTCMSCLIENT", "False", true, true, logging::Level::kDebug},
      {"ENV", "development", true, false, logging::Level::kTrace},
      {"ENV", "Development", true, false, logging::Level::kDebug},
  };
  for (const auto& c : cases) {
    ScopedEnv env;
    env.Set(c.name, c.value);
    auto cfg = LoadForConfigName("");
    ASSERT_TRUE(cfg.ok()) << c.name << "=" << c.value;
    EXPECT_EQ(cfg->hal.ccu.enabled, c.ccu) << c.name << "=" << c.value;
    EXPECT_EQ(cfg->hal.flirt_tcms.enabled, c.tcms) << c.name << "=" << c.value;
    EXPECT_EQ(cfg->logging.level, c.level) << c.name << "=" << c.value;
  }
}

// Each row holds one variable and is matched by index with wants. Ports must lie in 1–65535: "-1"
// fails integer parsing, while "0", "" and anything over 65535 fail the port check.
TEST(ConfigTest, BadValuesFailTheLoad) {
  const std::pair<const char*, const char*> cases[][1] = {
      {{"HUVA_RSU_DIO2", "maybe"}},
      {{"DISABLE_CCUCLIENT", "on"}},
      {{"QUARION__STREAMS__GNSS__INTERVAL", "soon"}},
      {{"QUARION__LOGGING__LEVEL", "verbose"}},
      {{"QUARION__API__PORT", "-1"}},
      {{"QUARION__API__PORT", "70000"}},
      {{"QUARION__API__PORT", "65536"}},
      {{"QUARION__API__PORT", "0"}},
      {{"QUARION__API__PORT", ""}},
      {{"LOG_JSON", "maybe"}},
  };
  const char* wants[] = {
      "Found wrong value for HUVA_RSU_DIO2. Expected YES, NO, TRUE, FALSE",
      "Found wrong value for DISABLE_CCUCLIENT. Expected YES, NO, TRUE, FALSE",
      "error decoding 'streams.gnss.interval': time: invalid duration \"soon\"",
      "error decoding 'logging.level': not a valid log level: \"verbose\"",
      "error decoding 'api.port': cannot parse \"-1\" as an integer in range",
      "error decoding 'api.port': \"70000\" is not a port (1-65535)",
      "error decoding 'api.port': \"65536\" is not a port (1-65535)",
      "error decoding 'api.port': \"0\" is not a port (1-65535)",
      "error decoding 'api.port': \"\" is not a port (1-65535)",
      "error decoding 'logging.json': strconv.ParseBool: parsing \"maybe\": invalid syntax",
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    ScopedEnv env;
    env.Set(cases[i][0].first, cases[i][0].second);
    auto c = LoadForConfigName("");
    ASSERT_FALSE(c.ok()) << cases[i][0].first;
    EXPECT_EQ(c.error().Text(), wants[i]);
  }
}

// The file list is the base file, plus "defaults-" and the lowercased config name with ".yml".
// LoadMultiple fails only if no file loads. The loaded YAML is flattened into dotted keys with
// string values, e.g. "a.b" → "1".
TEST(LayeredLoaderTest, FileListAndMissingFiles) {
  EXPECT_EQ(GetDefaultConfigs(""), std::vector<std::string>{"defaults/defaults.yml"});
  EXPECT_EQ(GetDefaultConfigs("FLIRT_TAG"),
            (std::vector<std::string>{"defaults/defaults.yml", "defaults/defaults-flirt_tag.yml"}));
  // No file loads: the joined errors come back.
  auto none = LoadMultiple("quarion", {{"defaults/defaults.yml", "a: [unclosed"}},
                           {"defaults/defaults.yml", "defaults/defaults-x.yml"}, {});
  ASSERT_FALSE(none.ok());
  EXPECT_NE(none.error().Text().find("defaults/defaults-x.yml"), std::string::npos);
  // One loads: the other's error is dropped.
  auto one = LoadMultiple("quarion", {{"defaults/defaults.yml", "a:\n  b: 1\n"}},
                          {"defaults/defaults.yml", "defaults/defaults-x.yml"}, {});
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(one->at("a.b"), "1");
}

// The words YES/TRUE/1 and NO/FALSE/0 are accepted in any case with whitespace trimmed. An unset
// variable gives the default, but a variable set to the empty string is an error.
TEST(EnvTest, BooleanWords) {
  const std::pair<const char*, bool> ok[] = {{"YES", true}, {" true\t", true}, {"1", true},
                                             {"no", false}, {"FALSE", false}, {"0", false}};
  for (const auto& [v, want] : ok) {
    ScopedEnv env;
    env.Set("QUARION_TEST_BOOL", v);
    auto got = env::GetEnvOrDefaultBool("QUARION_TEST_BOOL", !want);
    ASSERT_TRUE(got.ok()) << v;
    EXPECT_EQ(*got, want) << v;
  }
  EXPECT_TRUE(*env::GetEnvOrDefaultBool("QUARION_TEST_UNSET", true));
  EXPECT_FALSE(*env::GetEnvOrDefaultBool("QUARION_TEST_UNSET", false));
  ScopedEnv env;
  env.Set("QUARION_TEST_BOOL", "");
  EXPECT_FALSE(env::GetEnvOrDefaultBool("QUARION_TEST_BOOL", true).ok());  // set but empty
}

// Load with HUVA_RSU_TYPE unset exits the process with code 1 and the quoted message.
TEST(ConfigDeathTest, MissingTypeIsFatal) {
  unsetenv("HUVA_RSU_TYPE");
  EXPECT_EXIT(Load(), ::testing::ExitedWithCode(1), "no HUVA_RSU_TYPE defined");
}

}  // namespace
}  // namespace quarion::config
