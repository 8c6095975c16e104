/*
 * Tests the logging package through CaptureLog, which collects each emitted record either as
 * parsed JSON or as raw text lines. The cases cover field and error attachment, level filtering,
 * escaping in the text form, level-name parsing, start-up from a configuration with default
 * fields, the error-wrapping helpers, level choice from the environment and the exit status of
 * Fatal.
 */
#include "logging/logging.h"

#include <gtest/gtest.h>

#include <regex>

#include "capture.h"

namespace quarion::logging {
namespace {

using testing::CaptureLog;

TEST(LoggingTest, JsonRecordHasTimestampMessageLevelAndFields) {
  CaptureLog log;
  // Each WithField and WithError adds to the entry; the fields land as top-level JSON keys next to
  // message and level, and the error lands as its text under "error".
  Logger().WithField("package", "config").WithField("count", 3).WithError(util::Error::New("boom")).Info("Hello");
  auto recs = log.Json();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0]["message"], "Hello");
  EXPECT_EQ(recs[0]["level"], "info");
  EXPECT_EQ(recs[0]["package"], "config");
  EXPECT_EQ(recs[0]["count"], 3);
  EXPECT_EQ(recs[0]["error"], "boom");
  // Whole seconds with a zone: 2023-11-10T10:50:30Z or ...+01:00.
  EXPECT_TRUE(std::regex_match(recs[0]["@timestamp"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))")));
}

TEST(LoggingTest, LevelFiltersRecords) {
  // The capture's threshold is warning, so only the Warn and Error calls below produce records.
  CaptureLog log(Level::kWarning);
  Logger().Info("dropped");
  Logger().Debug("dropped");
  Logger().Warn("kept");
  Logger().Error("kept too");
  auto recs = log.Json();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0]["level"], "warning");
  EXPECT_EQ(recs[1]["level"], "error");
}

TEST(LoggingTest, TextFormEscapesLineEndsSoNoRecordCanBeForged) {
  CaptureLog log;
  // Raw is checked below in the text form, where a newline inside the message or a field value
  // must appear as a backslash followed by n.
  SetLevelForTesting(Level::kTrace, false);
  Logger().WithField("body", "x\nINFO[2023] forged").Info("line\none");
  auto raw = log.Raw();
  ASSERT_EQ(raw.size(), 1u);
  EXPECT_EQ(std::count(raw[0].begin(), raw[0].end(), '\n'), 1);  // only the record's own end
  EXPECT_NE(raw[0].find("line\\none"), std::string::npos);
  EXPECT_NE(raw[0].find("\"x\\nINFO[2023] forged\""), std::string::npos);
}

TEST(LoggingTest, ParseLevelAcceptsNamesInAnyCase) {
  const std::pair<const char*, Level> ok[] = {{"panic", Level::kPanic}, {"FATAL", Level::kFatal},
                                              {"Error", Level::kError}, {"warn", Level::kWarning},
                                              {"warning", Level::kWarning}, {"INFO", Level::kInfo},
                                              {"debug", Level::kDebug}, {"Trace", Level::kTrace}};
  for (const auto& [name, want] : ok) {
    auto got = ParseLevel(name);
    ASSERT_TRUE(got.ok()) << name;
    EXPECT_EQ(*got, want);
  }
  EXPECT_FALSE(ParseLevel("verbose").ok());
  EXPECT_FALSE(ParseLevel("").ok());
}

TEST(LoggingTest, InitWithConfigNeedsServiceAndTeam) {
  ResetForTesting();
  CaptureLog log;
  // With no team given, nothing is logged and the logger gains no default fields.
  InitWithConfig({"quarion", "", Level::kDebug, true});
  EXPECT_TRUE(log.Raw().empty());
  EXPECT_TRUE(Logger().fields().empty());

  Entry def = InitWithConfig({"quarion", "orv", Level::kDebug, true});
  auto recs = log.Json();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0]["message"], "Logging from debug level.");
  EXPECT_EQ(recs[0]["service"], "quarion");
  EXPECT_EQ(recs[0]["team"], "orv");
  // service and team become default fields of every later record.
  EXPECT_EQ(Logger().fields().size(), 2u);
  // Resets so that these default fields do not leak into other tests.
  ResetForTesting();
}

TEST(LoggingTest, WrapAndLogError) {
  CaptureLog log;
  // An empty error yields an empty error, which tests false, and nothing is logged.
  EXPECT_FALSE(WrapAndLogError(util::Error(), "nothing %d", 1));
  EXPECT_TRUE(log.Raw().empty());
  util::Error cause = util::Error::New("refused");
  util::Error err = WrapAndLogError(cause, "cannot connect to %s", "ccu");
  EXPECT_EQ(err.Text(), "cannot connect to ccu: refused");
  // The wrapped error keeps its cause for util::Is, while its text is the formatted prefix, a
  // colon and the cause's text.
  EXPECT_TRUE(util::Is(err, cause));
  auto recs = log.Json();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0]["level"], "error");
  EXPECT_EQ(recs[0]["message"], "cannot connect to ccu: refused");
  EXPECT_EQ(LogError("bad %s", "value").Text(), "bad value");
}

TEST(LoggingTest, EnvDevelopmentSetsTrace) {
  EXPECT_EQ(GetLogLevelForEnv("development", Level::kDebug), Level::kTrace);
  // Only the exact lowercase name selects trace; other spellings, and null, keep the given
  // default.
  EXPECT_EQ(GetLogLevelForEnv("Development", Level::kDebug), Level::kDebug);
  EXPECT_EQ(GetLogLevelForEnv(nullptr, Level::kInfo), Level::kInfo);
}

TEST(LoggingDeathTest, FatalEndsWithStatusOne) {
  EXPECT_EXIT(Logger().Fatal("no HUVA_RSU_TYPE defined"), ::testing::ExitedWithCode(1),
              "no HUVA_RSU_TYPE defined");
}

}  // namespace
}  // namespace quarion::logging
