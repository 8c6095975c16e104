// The settings check and the URL handling that keeps user information out of logs.
#include <gtest/gtest.h>

#include "ztamqp/config.h"
#include "ztamqp/url.h"

namespace quarion::ztamqp {
namespace {

struct ValidateCase {
  const char* name;
  const char* url;
  const char* authentication;
  const char* want;  // "" for no error
};

void PrintTo(const ValidateCase& c, std::ostream* os) { *os << c.name; }

const ValidateCase kValidateCases[] = {
    {"EmptyURL", "", "SASL", "missing url parameter"},
    {"MqttScheme", "mqtt://broker:1883", "SASL", "unsupported url scheme mqtt"},
    {"UpperCaseAmqpsAccepted", "AMQPS://broker:5671", "SASL", ""},
    {"AmqpWithoutPort", "amqp://broker", "", ""},
    {"HostAndPortWithoutSchemeIsSchemeBroker", "broker:5672", "SASL",
     "unsupported url scheme broker"},
    {"LowerCaseSaslRefused", "amqp://broker:5672", "sasl", "unsupported authentication method sasl"},
    {"AzureSB", "amqps://ns.servicebus.windows.net", "AZURESB", ""},
    {"AnonymousAuthentication", "amqp://broker", "ANONYMOUS", ""},
    {"UnknownAuthentication", "amqp://broker", "KERBEROS",
     "unsupported authentication method KERBEROS"},
    {"ControlCharacter", "amqp://bro\nker", "SASL", "invalid url"},
    {"BadPercentEscape", "amqp://broker/%zz", "SASL", "invalid url"},
    {"MissingScheme", "://broker", "SASL", "invalid url"},
    {"PortNotANumber", "amqp://broker:56x2", "SASL", "invalid url"},
    {"NoSchemeColonInFirstSegment", "1broker:5672", "SASL", "invalid url"},
    {"UrlCheckedBeforeAuthentication", "mqtt://broker", "bogus", "unsupported url scheme mqtt"},
};

class ValidateTest : public testing::TestWithParam<ValidateCase> {};

TEST_P(ValidateTest, ChecksUrlThenAuthentication) {
  const ValidateCase& c = GetParam();
  Config config;
  config.url = c.url;
  config.authentication = c.authentication;
  util::Error err = Validate(config);
  if (std::string(c.want).empty()) {
    EXPECT_FALSE(err) << err.Text();
  } else {
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), c.want);
  }
}

INSTANTIATE_TEST_SUITE_P(AMQPSettings, ValidateTest, testing::ValuesIn(kValidateCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(AMQPAuthenticationTypeTest, ValidIsExact) {
  for (const char* ok : {"", "SASL", "AZURESB", "ANONYMOUS"}) EXPECT_TRUE(Valid(ok)) << ok;
  for (const char* bad : {"sasl", "Anonymous", "AZURE", " SASL"}) EXPECT_FALSE(Valid(bad)) << bad;
}

struct RedactCase {
  const char* url;
  const char* want;
};

void PrintTo(const RedactCase& c, std::ostream* os) { *os << c.want; }

class RedactTest : public testing::TestWithParam<RedactCase> {};

TEST_P(RedactTest, DropsUserinfo) {
  auto url = ParseBrokerURL(GetParam().url);
  ASSERT_TRUE(url.ok());
  EXPECT_EQ(RedactedURL(*url), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(
    AMQPURLs, RedactTest,
    testing::Values(RedactCase{"amqps://user:p%40ss@ns.example.net:5671/path",
                               "amqps://ns.example.net:5671/path"},
                    RedactCase{"amqp://broker", "amqp://broker"},
                    RedactCase{"amqp://u@[::1]:5672", "amqp://[::1]:5672"},
                    RedactCase{"AMQP://a:b@c@host", "AMQP://host"}));

}  // namespace
}  // namespace quarion::ztamqp
