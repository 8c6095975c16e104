/*
 * Support code for SNMP tests: a scratch directory type and TestAgent, which runs a real snmpd
 * child process on a loopback UDP port. Start writes a pass_persist shell script and a
 * configuration into a fresh directory, forks and execs snmpd with a bare environment, then polls
 * until the agent holds its port or has exited. Set and Remove change the value files the script
 * reads on each get, so answers change while the agent runs. Pause and Resume stop and continue
 * the process with signals. The destructor terminates the process and removes the directory.
 */
#include "easysnmp/test_agent.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

extern char** environ;

namespace quarion::easysnmp::testing {

namespace fs = std::filesystem;

// The directory is fixed when the code is built, through the QUARION_TEST_MIB_DIR macro.
std::string TestMIBDirectory() { return QUARION_TEST_MIB_DIR; }

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "quarion-snmp-XXXXXX").string();
  // mkdtemp replaces the X characters in place, which is why `tmpl.data()` is passed. On failure
  // path_ stays empty and the destructor removes nothing.
  char* p = mkdtemp(tmpl.data());
  path_ = p ? p : "";
}

TempDir::~TempDir() {
  std::error_code ec;
  if (!path_.empty()) fs::remove_all(path_, ec);
}

namespace {

// A UDP port that was free a moment ago on 127.0.0.1.
int FreeUDPPort() {
  // Binding to port 0 makes the kernel pick a free port, and getsockname reads it back. The result
  // is 0 if either call fails. The socket is closed before returning, so another process can take
  // the port before snmpd binds it.
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  socklen_t len = sizeof(a);
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  close(fd);
  return port;
}

// True when something holds `port` on 127.0.0.1.
bool PortTaken(int port) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  // Only EADDRINUSE counts as taken. A bind that fails for any other reason reports the port as
  // free.
  bool taken = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 && errno == EADDRINUSE;
  close(fd);
  return taken;
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  // Reads the whole file; a file that cannot be opened yields an empty string.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

const char* SnmpdPath() {
  // The two install paths are tried in order, and the first executable one is used.
  for (const char* p : {"/usr/sbin/snmpd", "/usr/local/sbin/snmpd"}) {
    if (access(p, X_OK) == 0) return p;
  }
  return nullptr;
}

}  // namespace

std::unique_ptr<TestAgent> TestAgent::Start(std::string* why_not) {
  const char* snmpd = SnmpdPath();
  if (!snmpd) {
    *why_not = "snmpd is not installed (scripts/install-deps installs it)";
    return nullptr;
  }
  // Once it is owned here, every later early return destroys the agent, and its destructor removes
  // the directory and stops any child that started.
  std::unique_ptr<TestAgent> agent(new TestAgent());
  std::string tmpl = (fs::temp_directory_path() / "quarion-snmpd-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) {
    *why_not = "cannot make a temporary directory";
    return nullptr;
  }
  agent->dir_ = tmpl;
  // The directory is written into the script text below, so a value file's path is fixed when the
  // script is generated.
  fs::create_directories(agent->dir_ + "/values");
  {
    // pass_persist protocol (the plain pass caches a command's answer for a while): "get" and an
    // OID are answered with OID, type and value lines, or NONE.
    std::ofstream script(agent->dir_ + "/pass.sh");
    // The script answers getnext with NONE, so a walk of the subtree finds nothing. It refuses
    // every set, so the agent stays read-only.
    script << "#!/bin/sh\n"
           << "while read cmd; do\n"
           << "  case \"$cmd\" in\n"
           << "    PING) echo PONG ;;\n"
           << "    get) read oid; f=\"" << agent->dir_ << "/values/$oid\";\n"
           << "         if [ -f \"$f\" ]; then echo \"$oid\"; cat \"$f\"; else echo NONE; fi ;;\n"
           << "    getnext) read oid; echo NONE ;;\n"
           << "    set) read oid; read value; echo not-writable ;;\n"
           << "    *) echo NONE ;;\n"
           << "  esac\n"
           << "done\n";
  }
  agent->port_ = FreeUDPPort();
  {
    std::ofstream conf(agent->dir_ + "/snmpd.conf");
    // The pass_persist line runs the script through /bin/sh, so the file, written without execute
    // permission, still runs. The community is limited to the loopback address.
    conf << "agentAddress udp:127.0.0.1:" << agent->port_ << "\n"
         << "rocommunity krendo 127.0.0.1\n"
         << "pass_persist .1.3.6.1.4.1.99999 /bin/sh " << agent->dir_ << "/pass.sh\n";
  }
  std::string conf = agent->dir_ + "/snmpd.conf";
  std::string pidfile = agent->dir_ + "/snmpd.pid";
  std::string log = agent->dir_ + "/snmpd.log";
  // -f keeps snmpd in the foreground so the forked pid is the agent itself. -C skips the default
  // configuration files, and -m "" with MIBS= loads no MIB modules.
  std::vector<std::string> args = {snmpd, "-f", "-Lo", "-C", "-c", conf, "-m", "", "-p", pidfile};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Persistent state goes into the scratch directory, not a system location, and the environment
  // is otherwise replaced by a minimal PATH.
  std::vector<std::string> env = {"MIBS=", "SNMP_PERSISTENT_DIR=" + agent->dir_ + "/persist", "PATH=/usr/bin:/bin"};
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  // argv and envp are built before fork, so the child only calls prctl, open, dup2, execve and
  // _exit.
  pid_t pid = fork();
  if (pid == 0) {
    // The agent dies with the test process, also when a test crashes.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
      // Both output streams go to snmpd.log, which Start quotes in its failure reasons.
      dup2(fd, STDOUT_FILENO);
      dup2(fd, STDERR_FILENO);
    }
    execve(snmpd, argv.data(), envp.data());
    // Reached only when execve fails. The parent then sees the child exit in the polling loop
    // below.
    _exit(127);
  }
  if (pid < 0) {
    *why_not = "cannot start snmpd";
    return nullptr;
  }
  agent->pid_ = pid;
  // At most 500 polls 10 ms apart, which is the 5 s named in the timeout message.
  for (int i = 0; i < 500; ++i) {
    int status = 0;
    if (waitpid(agent->pid_, &status, WNOHANG) == agent->pid_) {
      // The child has already been reaped, so pid_ is cleared and the destructor does not signal a
      // reused pid.
      agent->pid_ = -1;
      *why_not = "snmpd cannot run as this user here: " + Slurp(log);
      return nullptr;
    }
    if (PortTaken(agent->port_)) return agent;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  *why_not = "snmpd did not bind its port in 5 s: " + Slurp(log);
  return nullptr;
}

TestAgent::~TestAgent() {
  if (pid_ > 0) {
    // A stopped process does not act on SIGTERM until it is continued, so without SIGCONT the
    // blocking waitpid below would never return.
    if (paused_) kill(pid_, SIGCONT);
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  std::error_code ec;
  if (!dir_.empty()) fs::remove_all(dir_, ec);
}

void TestAgent::Set(const std::string& oid, const std::string& type, const std::string& value) {
  // Written beside and renamed, so the script never reads half a file.
  std::string path = dir_ + "/values/." + oid + ".0";
  std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp);
    out << type << "\n" << value << "\n";
  }
  fs::rename(tmp, path);
}

void TestAgent::Remove(const std::string& oid) {
  std::error_code ec;
  // The error code overload makes removing an absent value a silent no-op.
  fs::remove(dir_ + "/values/." + oid + ".0", ec);
}

void TestAgent::Pause() {
  // Both calls act only while a child runs and only on a state change, and paused_ tracks the stop
  // so the destructor can continue the process first.
  if (pid_ > 0 && !paused_) {
    kill(pid_, SIGSTOP);
    paused_ = true;
  }
}

void TestAgent::Resume() {
  if (pid_ > 0 && paused_) {
    kill(pid_, SIGCONT);
    paused_ = false;
  }
}

}  // namespace quarion::easysnmp::testing
