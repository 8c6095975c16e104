/*
 * Unit tests of helpers from value.h and snmp_client.h. They cover OID comparison that ignores one
 * leading dot, order-preserving removal of duplicate symbols, the text forms of Value and of a
 * vector of values, the default client settings with their IM_HOST and IM_COMMUNITY overrides, and
 * the naming of SNMP error status codes.
 */
#include "easysnmp/value.h"

#include <gtest/gtest.h>

#include "easysnmp/snmp_client.h"

namespace quarion::easysnmp {
namespace {

TEST(AreEqualExceptPrefix, OneLeadingDotIsIgnoredOnEitherSide) {
  struct Case {
    std::string a, b;
    bool equal;
  };
  // The cases around trailing digits show that the comparison is on whole strings, not prefixes:
  // "…9.0" matches neither "…9" nor "…90".
  const Case cases[] = {
      {"1.3.6.1.4.1.9.0", "1.3.6.1.4.1.9.0", true},
      {".1.3.6.1.4.1.9.0", "1.3.6.1.4.1.9.0", true},
      {"1.3.6.1.4.1.9.0", ".1.3.6.1.4.1.9.0", true},
      {".1.3.6.1", ".1.3.6.1", true},
      {"..1.3.6.1", "1.3.6.1", false},  // only one dot is ignored
      {".", "", false},                 // a lone "." is kept
      {".", ".", true},
      {"1.3.6.1.4.1.9.0", "1.3.6.1.4.1.9", false},
      {"1.3.6.1.4.1.9.0", "1.3.6.1.4.1.90", false},
  };
  for (const auto& c : cases) EXPECT_EQ(AreEqualExceptPrefix(c.a, c.b), c.equal) << c.a << " vs " << c.b;
}

TEST(GetUniqueSymbols, KeepsTheOrderOfFirstAppearance) {
  // The first group contributes b and a, the second adds only c, and the empty group adds nothing,
  // which gives b, a, c.
  EXPECT_EQ(GetUniqueSymbols({{"M::b", "M::a"}, {"M::a", "M::c", "M::b"}, {}}),
            (std::vector<std::string>{"M::b", "M::a", "M::c"}));
  EXPECT_TRUE(GetUniqueSymbols({}).empty());
}

TEST(ValueText, NamesEveryField) {
  Value v{"M::s", ".1.3.6", ValueType::kNumber, "", -7};
  // The value type prints as the enum's integer, and the empty string value still shows its field
  // name.
  EXPECT_EQ(ToString(v), "{Symbol:M::s OID:.1.3.6 Type:2 StringValue: NumberValue:-7}");
  EXPECT_EQ(ToString(std::vector<Value>{}), "[]");
}

TEST(ClientSettings, TCMSDefaultsAndIMHost) {
  // Unset first, so the built-in host shows regardless of the environment the test runs in.
  unsetenv("IM_HOST");
  ClientSettings s = InitStadlerFlirtSNMPClient();
  EXPECT_EQ(s.target, kBuiltinIMHost);
  EXPECT_EQ(s.port, 161);
  EXPECT_EQ(s.transport, "udp");
  EXPECT_EQ(s.version, "2c");
  EXPECT_EQ(s.community, "krendo");
  EXPECT_EQ(s.timeout, std::chrono::milliseconds(950));
  EXPECT_EQ(s.retries, 1);
  EXPECT_TRUE(s.exponential_timeout);
  // The community is never part of the text that goes to the log.
  EXPECT_EQ(s.String().find("krendo"), std::string::npos);

  setenv("IM_HOST", "10.0.0.7", 1);
  EXPECT_EQ(InitStadlerFlirtSNMPClient().target, "10.0.0.7");
  setenv("IM_HOST", "", 1);  // set but empty is taken as it is
  EXPECT_EQ(InitStadlerFlirtSNMPClient().target, "");
  // Each variable is unset after use so that later tests in the same process see the defaults.
  unsetenv("IM_HOST");
  setenv("IM_COMMUNITY", "other", 1);
  EXPECT_EQ(InitStadlerFlirtSNMPClient().community, "other");
  // Unlike IM_HOST, an empty IM_COMMUNITY is treated as unset and falls back to the default.
  setenv("IM_COMMUNITY", "", 1);
  EXPECT_EQ(InitStadlerFlirtSNMPClient().community, "krendo");
  unsetenv("IM_COMMUNITY");
}

TEST(ErrorStatusName, KnownAndUnknown) {
  EXPECT_EQ(ErrorStatusName(2), "noSuchName");
  EXPECT_EQ(ErrorStatusName(5), "genErr");
  // A code without a name is printed as its number inside "error(...)".
  EXPECT_EQ(ErrorStatusName(99), "error(99)");
}

}  // namespace
}  // namespace quarion::easysnmp
