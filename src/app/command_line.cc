/*
 * Walks the arguments in order, handling only the -h/-help and -p switches, and stops at the first
 * argument that is not a switch or at "--".
 */
#include "app/command_line.h"

#include "stringutil/stringutil.h"

namespace quarion::app {


CommandLine ParseCommandLine(const std::vector<std::string>& args) {
  CommandLine cl;
  for (const std::string& arg : args) {
    if (arg.size() < 2 || arg[0] != '-') break;  // first non-switch ends the switches
    // One or two leading dashes are stripped; "---p" leaves "-p", which fails the syntax check
    // below.
    std::string name = arg.substr(arg[1] == '-' ? 2 : 1);
    if (arg == "--") break;
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      cl.outcome = CommandLine::Outcome::kError;
      cl.message = "bad flag syntax: " + arg;
      return cl;
    }
    std::string value;
    bool has_value = false;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    // Help wins even with a value, so "-help=x" also gives kHelp.
    if (name == "h" || name == "help") {
      cl.outcome = CommandLine::Outcome::kHelp;
      return cl;
    }
    if (name != "p") {
      cl.outcome = CommandLine::Outcome::kError;
      cl.message = "flag provided but not defined: -" + name;
      return cl;
    }
    // A bare -p means true; when -p is repeated, the last one decides.
    bool v = true;
    if (has_value && !stringutil::ParseBoolWord(value, v)) {
      cl.outcome = CommandLine::Outcome::kError;
      cl.message = "invalid boolean value \"" + value + "\" for -" + name + ": parse error";
      return cl;
    }
    cl.paas = v;
  }
  return cl;
}

std::string UsageText(const std::string& program) {
  return "Usage of " + program + ":\n  -p\tIndicate we are running in PaaS\n";
}

}  // namespace quarion::app
