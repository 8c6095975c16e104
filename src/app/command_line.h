// The command line of the service: one boolean switch -p ("Indicate we are running in PaaS"),
// whose value has no effect. Parsed with the usual flag rules: "-p", "--p", "-p=false"; "-h",
// "-help" or "--help" asks for the usage text; parsing stops at the first non-switch or at "--".
#pragma once

#include <string>
#include <vector>

namespace quarion::app {

struct CommandLine {
  enum class Outcome { kRun, kHelp, kError };
  Outcome outcome = Outcome::kRun;
  bool paas = false;
  std::string message;  // what went wrong, for kError
};

// The parsed switches; never ends the process itself.
CommandLine ParseCommandLine(const std::vector<std::string>& args);

// "Usage of <program>:" and one line per switch.
std::string UsageText(const std::string& program);

}  // namespace quarion::app
