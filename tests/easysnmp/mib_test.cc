/*
 * Checks LoadOIDs, which resolves "MODULE::name" symbols to numeric OIDs by loading MIB modules
 * from a single directory. A parameterized suite builds one of four directories for each case,
 * calls LoadOIDs once, and expects either the exact list of symbols and OIDs or an error whose
 * text starts with a given prefix. Two more tests check other behaviour. One shows that every call
 * parses from scratch and does not reuse modules loaded before. The other shows that the parser's
 * diagnostics arrive as JSON log records of package "snmp" while standard error stays empty;
 * StderrToFile diverts file descriptor 2 during those loads.
 */
#include "easysnmp/mib.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "easysnmp/test_agent.h"
#include "logging/capture.h"

namespace quarion::easysnmp {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::TestMIBDirectory;

// Both symbols sit in the test module, one step apart under the same parent, so asking for both
// exercises the order of the result.
constexpr const char* kValid = "STADLER-IM-MIB::im0vstValid";
constexpr const char* kSpeed = "STADLER-IM-MIB::im0vstSpeed";

// Chooses the directory a case loads from: the full test MIB set, a path that never exists, one
// holding only the SMI module, or the SMI module beside a truncated copy of the requested module.
enum class Dir { kTestMIBs, kMissing, kOnlySMI, kBrokenModule };

// One parameter row. Exactly one of `want` and `error_prefix` matters: an empty prefix means the
// load must succeed.
struct Case {
  const char* name;
  Dir dir;
  std::vector<std::string> symbols;
  std::vector<SymbolOID> want;   // when it loads
  std::string error_prefix;      // when it fails
};

class LoadOIDsTest : public ::testing::TestWithParam<Case> {};

TEST_P(LoadOIDsTest, ResolvesOrFails) {
  const Case& c = GetParam();
  TempDir tmp;
  std::string dir;
  switch (c.dir) {
    case Dir::kTestMIBs: dir = TestMIBDirectory(); break;
    // The path lies inside a fresh scratch directory and is never created, so the directory itself
    // is missing.
    case Dir::kMissing: dir = tmp.path() + "/absent"; break;
    // The requested module has no file here, but the base SMI module does, so only the lookup of
    // the requested module can fail.
    case Dir::kOnlySMI:
      fs::copy_file(TestMIBDirectory() + "/SNMPv2-SMI.txt", tmp.path() + "/SNMPv2-SMI.txt");
      dir = tmp.path();
      break;
    case Dir::kBrokenModule: {
      fs::copy_file(TestMIBDirectory() + "/SNMPv2-SMI.txt", tmp.path() + "/SNMPv2-SMI.txt");
      // The definition breaks off after an opening brace, so the file exists but cannot parse.
      std::ofstream(tmp.path() + "/STADLER-IM-MIB.txt") << "STADLER-IM-MIB DEFINITIONS ::= BEGIN\n"
                                                          << "im0vstValid OBJECT-TYPE SYNTAX ::= {\n";
      dir = tmp.path();
      break;
    }
  }
  // Held across the load so that the library's diagnostics are collected as log records for the
  // whole call.
  logging::testing::CaptureLog capture;
  auto got = LoadOIDs(c.symbols, dir);
  if (c.error_prefix.empty()) {
    ASSERT_TRUE(got.ok()) << got.error().Text();
    // The sizes are checked first so that the indexed loop below cannot read past the end of
    // `got`. The loop compares position by position, which makes the order of the result part of
    // the expectation.
    ASSERT_EQ(got->size(), c.want.size());
    for (size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_EQ((*got)[i].symbol, c.want[i].symbol);
      EXPECT_EQ((*got)[i].oid, c.want[i].oid);
    }
    return;
  }
  ASSERT_FALSE(got.ok());
  // rfind with start position 0 only looks for a match at the very beginning, so a result of 0
  // means "starts with". For example, "not all symbols found: ..." passes for the prefix "not all
  // symbols found".
  EXPECT_EQ(got.error().Text().rfind(c.error_prefix, 0), 0u) << got.error().Text();
  // This kind of failure must also carry the kErrNotAllSymbolsFound error value, so callers can
  // match on it without parsing the text.
  if (c.error_prefix == "not all symbols found") {
    EXPECT_TRUE(util::Is(got.error(), kErrNotAllSymbolsFound));
  }
}

// Only the part up to the colon and space is fixed; the reason that follows comes from the library
// and is left unchecked.
const std::string kLoadFailed = "failed to load STADLER-IM-MIB.mib: ";

// The lambda names each instance after Case::name, so every name must be unique and made only of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, LoadOIDsTest,
    ::testing::Values(
        // Visiting order, not request order: the parser keeps the newest sibling first.
        Case{"both_in_tree_order", Dir::kTestMIBs, {kValid, kSpeed},
             {{kSpeed, "1.3.6.1.4.1.99999.1.1.2"}, {kValid, "1.3.6.1.4.1.99999.1.1.1"}}, ""},
        Case{"one_name", Dir::kTestMIBs, {kSpeed}, {{kSpeed, "1.3.6.1.4.1.99999.1.1.2"}}, ""},
        Case{"names_of_the_smi_module", Dir::kTestMIBs, {"SNMPv2-SMI::enterprises"},
             {{"SNMPv2-SMI::enterprises", "1.3.6.1.4.1"}}, ""},
        Case{"unknown_symbol", Dir::kTestMIBs, {kValid, "STADLER-IM-MIB::im0vstNothing"}, {},
             "not all symbols found"},
        Case{"symbol_of_another_module", Dir::kTestMIBs, {"OTHER-MIB::im0vstSpeed"}, {}, "not all symbols found"},
        Case{"name_without_module", Dir::kTestMIBs, {"im0vstSpeed"}, {}, "not all symbols found"},
        Case{"directory_missing", Dir::kMissing, {kValid}, {}, kLoadFailed},
        Case{"module_not_in_directory", Dir::kOnlySMI, {kValid}, {}, kLoadFailed},
        Case{"module_that_does_not_parse", Dir::kBrokenModule, {kValid}, {}, "not all symbols found"}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// The first load, from the full test directory, proves the module resolves there. The second uses
// a directory without that module and has to fail, which it could not do if modules from the first
// load were still held.
TEST(LoadOIDs, EachLoadStartsFromAnEmptyTree) {
  ASSERT_TRUE(LoadOIDs({kValid}, TestMIBDirectory()).ok());
  TempDir tmp;
  fs::copy_file(TestMIBDirectory() + "/SNMPv2-SMI.txt", tmp.path() + "/SNMPv2-SMI.txt");
  // The module loaded a moment ago from the other directory is not seen any more.
  EXPECT_FALSE(LoadOIDs({kValid}, tmp.path()).ok());
}

// Standard error of the whole process, diverted to a file while the object lives.
class StderrToFile {
 public:
  // Flushes first so that stdio output already buffered goes to the old target. It then keeps a
  // duplicate of fd 2 to restore later and points fd 2 at the file. The extra descriptor from open
  // is closed because fd 2 now refers to the same file.
  explicit StderrToFile(const std::string& path) {
    std::fflush(stderr);
    saved_ = dup(STDERR_FILENO);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, STDERR_FILENO);
    close(fd);
  }
  // The flush comes before the restore so that output written during the diversion lands in the
  // file, not on the real standard error.
  ~StderrToFile() {
    std::fflush(stderr);
    dup2(saved_, STDERR_FILENO);
    close(saved_);
  }

 private:
  // Duplicate of the original standard error, restored and closed by the destructor.
  int saved_ = -1;
};

// The parser's diagnostics are records of the service's log (package "snmp"), never lines of
// their own on standard error: there they would break a log of one JSON object per line.
TEST(LoadOIDs, TheParsersDiagnosticsAreLogRecords) {
  // Two scratch directories give the two kinds of parser diagnostics: a module that cannot be
  // found, and a module file with a syntax error.
  TempDir only_smi, broken;
  fs::copy_file(TestMIBDirectory() + "/SNMPv2-SMI.txt", only_smi.path() + "/SNMPv2-SMI.txt");
  fs::copy_file(TestMIBDirectory() + "/SNMPv2-SMI.txt", broken.path() + "/SNMPv2-SMI.txt");
  std::ofstream(broken.path() + "/STADLER-IM-MIB.txt") << "STADLER-IM-MIB DEFINITIONS ::= BEGIN\n"
                                                       << "im0vstValid OBJECT-TYPE SYNTAX ::= {\n";
  logging::testing::CaptureLog capture;
  const std::string err_path = only_smi.path() + "/stderr.txt";
  {
    StderrToFile divert(err_path);
    EXPECT_FALSE(LoadOIDs({kValid}, only_smi.path()).ok());
    EXPECT_FALSE(LoadOIDs({kValid}, broken.path()).ok());
  }
  std::stringstream err;
  err << std::ifstream(err_path).rdbuf();
  // Any byte the library printed directly, rather than through the log, would show up here.
  EXPECT_EQ(err.str(), "");

  // Records are filtered by package, so log output of the code under test itself is not counted.
  std::vector<nlohmann::json> library;
  for (const auto& r : capture.Json()) {
    if (r.value("package", "") == "snmp") library.push_back(r);
  }
  // True when any library record's message contains `part` as a substring.
  auto has = [&](const std::string& part) {
    for (const auto& r : library) {
      if (r.value("message", "").find(part) != std::string::npos) return true;
    }
    return false;
  };
  // On failure, the size of the raw capture is printed to show whether anything was logged at all.
  EXPECT_TRUE(has("Cannot find module (STADLER-IM-MIB)")) << capture.Raw().size();
  // The broken module's own syntax error, with where it is.
  EXPECT_TRUE(has(broken.path() + "/STADLER-IM-MIB.txt"));
  for (const auto& r : library) {
    // One record per line of the library, without its line end; errors stay errors.
    EXPECT_EQ(r.value("message", "").find('\n'), std::string::npos) << r.dump();
    EXPECT_NE(r.value("message", ""), "");
    EXPECT_EQ(r.value("level", ""), "error") << r.dump();
  }
}

}  // namespace
}  // namespace quarion::easysnmp
