/*
 * Table-driven checks of ParseCommandLine, with one check of UsageText at the end. Each case gives
 * the arguments, then the expected outcome, PaaS switch and message. The cases cover one and two
 * dashes, boolean values after "=", the "--" terminator, the three help spellings, and the three
 * kinds of error message.
 */
#include "app/command_line.h"

#include <gtest/gtest.h>

namespace quarion::app {
namespace {

using Outcome = CommandLine::Outcome;

TEST(CommandLineTest, Table) {
  // One row of the table: the arguments, the expected outcome, the expected PaaS switch and the
  // exact error message, which is empty whenever parsing succeeds.
  struct Case {
    std::vector<std::string> args;
    Outcome outcome;
    bool paas;
    const char* message;
  };
  const Case cases[] = {
      {{}, Outcome::kRun, false, ""},
      {{"-p"}, Outcome::kRun, true, ""},
      {{"--p"}, Outcome::kRun, true, ""},
      {{"-p=false"}, Outcome::kRun, false, ""},
      {{"-p=T"}, Outcome::kRun, true, ""},
      {{"-p", "rest", "-x"}, Outcome::kRun, true, ""},  // stops at the first non-switch
      {{"--", "-x"}, Outcome::kRun, false, ""},
      {{"-h"}, Outcome::kHelp, false, ""},
      {{"-help"}, Outcome::kHelp, false, ""},
      {{"--help"}, Outcome::kHelp, false, ""},
      {{"-x"}, Outcome::kError, false, "flag provided but not defined: -x"},
      {{"-p=maybe"}, Outcome::kError, false, "invalid boolean value \"maybe\" for -p: parse error"},
      {{"---p"}, Outcome::kError, false, "bad flag syntax: ---p"},
  };
  for (const auto& c : cases) {
    CommandLine cl = ParseCommandLine(c.args);
    std::string joined;
    // The arguments joined with spaces are streamed into every expectation, so a failure names the
    // row that caused it.
    for (const auto& a : c.args) joined += a + " ";
    EXPECT_EQ(cl.outcome, c.outcome) << joined;
    EXPECT_EQ(cl.paas, c.paas) << joined;
    EXPECT_EQ(cl.message, c.message) << joined;
  }
}

TEST(CommandLineTest, UsageNamesTheSwitch) {
  // The usage text names the program, then lists the switch with its description after a tab.
  EXPECT_EQ(UsageText("quarion"), "Usage of quarion:\n  -p\tIndicate we are running in PaaS\n");
}

}  // namespace
}  // namespace quarion::app
