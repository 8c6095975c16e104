// A real snmpd on 127.0.0.1 for tests: started on a free UDP port with a configuration of its own
// (community "krendo", read-only, loopback only) and stopped when the object is destroyed. The
// variables below the test enterprise (.1.3.6.1.4.1.99999) are answered by a small `pass_persist` script
// from files that the test writes, so values can change while the agent runs; an OID without a
// file is absent (no-such-object).
//
// Not thread-safe; one test thread owns it.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

namespace quarion::easysnmp::testing {

// OIDs of the test MIB module (tests/easysnmp/mibs).
inline constexpr const char* kValidOID = "1.3.6.1.4.1.99999.1.1.1";
inline constexpr const char* kSpeedOID = "1.3.6.1.4.1.99999.1.1.2";
inline constexpr const char* kUptimeOID = "1.3.6.1.4.1.99999.1.1.3";

// The directory of the test MIB modules.
std::string TestMIBDirectory();

class TestAgent {
 public:
  // Starts snmpd; null with the reason in `why_not` when it cannot run here.
  static std::unique_ptr<TestAgent> Start(std::string* why_not);
  ~TestAgent();

  int port() const { return port_; }
  // Answers GET of `oid` + ".0" with `type` ("integer", "string", "timeticks", ...) and `value`.
  void Set(const std::string& oid, const std::string& type, const std::string& value);
  // The instance of `oid` is absent from now on.
  void Remove(const std::string& oid);
  // SIGSTOP / SIGCONT: the agent stops answering and resumes.
  void Pause();
  void Resume();

 private:
  TestAgent() = default;
  std::string dir_;
  pid_t pid_ = -1;
  int port_ = 0;
  bool paused_ = false;
};

// A scratch directory that is removed with its contents.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace quarion::easysnmp::testing
