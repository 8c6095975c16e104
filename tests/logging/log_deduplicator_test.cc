/*
 * Tests LogDeduplicator, which drops or downgrades repeats of a message. The first occurrence logs
 * at the spec's first level and the first repeat is silent. Later repeats log as "(repeated Nx)
 * [...]" at debug, except at repeats 5, 25 and 125, which use warning under kFail. Logging in a
 * different non-empty group forgets what other groups remembered, while empty-group records are
 * never forgotten that way. At most eleven messages are kept, and parts are joined the way print
 * formatting would.
 */
#include "logging/log_deduplicator.h"

#include <gtest/gtest.h>

#include "capture.h"

namespace quarion::logging {
namespace {

using testing::CaptureLog;

const DupliSpec kFail{"fail", Level::kError, Level::kWarning};
const DupliSpec kSuccess{"success", Level::kInfo, Level::kInfo};
const DupliSpec kNoGroup{"", Level::kError, Level::kWarning};

TEST(LogDeduplicatorTest, RepeatCountsFollowPowersOfFive) {
  CaptureLog log;
  LogDeduplicator d;
  for (int i = 0; i < 126; ++i) d.Log(Logger(), kFail, {"Cannot send message: ", util::Error::New("refused")});
  auto recs = log.Json();
  // 126 calls: the 1st repeat (2nd call) is silent.
  ASSERT_EQ(recs.size(), 125u);
  EXPECT_EQ(recs[0]["level"], "error");
  EXPECT_EQ(recs[0]["message"], "Cannot send message: refused");
  // Inside the brackets the parts are joined with a space, so "message: " followed by "refused"
  // shows two spaces.
  EXPECT_EQ(recs[1]["message"], "(repeated 2x) [Cannot send message:  refused]");
  EXPECT_EQ(recs[1]["level"], "debug");
  // Repeat n is record n (the first record is the first occurrence, repeat 1 is missing).
  for (size_t n = 2; n <= 125; ++n) {
    const std::string want = (n == 5 || n == 25 || n == 125) ? "warning" : "debug";
    EXPECT_EQ(recs[n - 1]["level"], want) << "repeat " << n;
    EXPECT_EQ(recs[n - 1]["message"].get<std::string>().rfind("(repeated " + std::to_string(n) + "x) ", 0), 0u);
  }
}

TEST(LogDeduplicatorTest, NoPartsLogsNoMessage) {
  CaptureLog log;
  LogDeduplicator d;
  // An empty list of parts still logs once, at error, with the text "no message".
  d.Log(Logger(), kFail, std::vector<LogPart>{});
  auto recs = log.Json();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0]["message"], "no message");
  EXPECT_EQ(recs[0]["level"], "error");
}

TEST(LogDeduplicatorTest, GroupChangeForgetsOtherGroups) {
  struct Step {
    const char* text;
    const DupliSpec* dupli;
    const char* want;  // message logged, "" for nothing
  };
  // Each scenario runs with a fresh capture and deduplicator, and the texts it logs are compared
  // in order.
  const std::vector<std::vector<Step>> scenarios = {
      // fail, success, fail: the failure is a first occurrence again.
      {{"A", &kFail, "A"}, {"B", &kSuccess, "B"}, {"A", &kFail, "A"}},
      // Same text, the group plays no part in matching.
      {{"A", &kFail, "A"}, {"A", &kSuccess, ""}},
      // Empty-group records are never dropped by group.
      {{"A", &kNoGroup, "A"}, {"B", &kNoGroup, "B"}, {"A", &kNoGroup, ""}},
      {{"A", &kNoGroup, "A"}, {"B", &kFail, "B"}, {"C", &kSuccess, "C"}, {"A", &kNoGroup, ""}, {"B", &kFail, "B"}},
  };
  for (size_t s = 0; s < scenarios.size(); ++s) {
    CaptureLog log;
    LogDeduplicator d;
    std::vector<std::string> want;
    for (const auto& step : scenarios[s]) {
      d.Log(Logger(), *step.dupli, {step.text});
      if (*step.want) want.push_back(step.want);
    }
    std::vector<std::string> got;
    for (const auto& r : log.Json()) got.push_back(r["message"]);
    EXPECT_EQ(got, want) << "scenario " << s;
  }
}

TEST(LogDeduplicatorTest, RemembersElevenMessagesAtMost) {
  CaptureLog log;
  LogDeduplicator d;
  // Twelve distinct messages leave eleven remembered; the oldest, "message 0", is the one dropped.
  for (int i = 0; i < 12; ++i) d.Log(Logger(), kNoGroup, {"message ", i});
  EXPECT_EQ(d.Remembered(), 11u);
  d.Log(Logger(), kNoGroup, {"message ", 0});  // fell off: first occurrence again
  d.Log(Logger(), kNoGroup, {"message ", 11});  // still there: 1st repeat, silent
  auto recs = log.Json();
  // 12 first occurrences plus the new "message 0" make 13. The repeat of "message 11" adds
  // nothing.
  ASSERT_EQ(recs.size(), 13u);
  EXPECT_EQ(recs.back()["message"], "message 0");
  EXPECT_EQ(recs.back()["level"], "error");
}

TEST(LogDeduplicatorTest, PartsJoinLikePrintFormatting) {
  EXPECT_EQ(JoinParts({"a", "b"}), "ab");
  // Adjacent non-strings get a space between them, while a string next to anything does not: 1, 2,
  // "x", 3 gives "1 2x3".
  EXPECT_EQ(JoinParts({1, 2, "x", 3}), "1 2x3");
  EXPECT_EQ(JoinParts({"speed ", 12.5, true}), "speed 12.5 true");
  // Doubles take their shortest form: 10 has no decimals, and the exponent form starts at 1e6 and
  // below 1e-4 (0.00001 gives "1e-05"). 123456.5 keeps all of its digits.
  const std::pair<double, const char*> numbers[] = {{10.0, "10"},     {0.1, "0.1"},      {1e6, "1e+06"},
                                                    {123456.5, "123456.5"}, {0.0001, "0.0001"},
                                                    {0.00001, "1e-05"}, {-2.5, "-2.5"}, {0.0, "0"}};
  for (const auto& [v, want] : numbers) EXPECT_EQ(LogPart(v).text(), want) << v;
}

}  // namespace
}  // namespace quarion::logging
