// Runs the road (tests/peers/road/run_road, what scripts/run starts after building) as a person
// would: fixes of the replayed drive reach the AMQP broker and the IT platform stand-in, a DIO2 PUT
// reaches the broker and the EMS server, and SIGTERM stops every process of the road and frees
// its ports, so that a second road starts at once. The stand-ins' lines are read as they print
// them; their bodies are parsed here, independently of the service. The road runs on a loopback
// address of this test process's own (any address of 127.0.0.0/8 is loopback), so that the fixed
// ports of the service's peers never meet another test's.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/free_port.h"
#include "testing/listen_on.h"
#include "testing/own_loopback.h"
#include "testing/program.h"

namespace {

using quarion::testing::FreePort;
using quarion::testing::ListenOn;
using quarion::testing::OwnLoopbackAddress;
using quarion::testing::ReadFile;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// The ports that the service reaches without settings (CCU, EMS, IT) and the broker's.
const std::vector<int> kFixedPorts = {5672, 7222, 8006, 8007, 8080};

bool CanListen(const std::string& host, int port) {
  int fd = ListenOn(host, port);
  if (fd >= 0) close(fd);
  return fd >= 0;
}

// A process that has not ended (a zombie has).
bool Running(pid_t pid) {
  std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

// Every process below `root`, found through the parent ids in /proc.
std::set<pid_t> Descendants(pid_t root) {
  std::set<pid_t> found = {root};
  bool grew = true;
  while (grew) {
    grew = false;
    for (const auto& entry : fs::directory_iterator("/proc")) {
      std::string name = entry.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::string stat = ReadFile(entry.path() / "stat");
      size_t paren = stat.rfind(')');
      if (paren == std::string::npos) continue;
      std::istringstream rest(stat.substr(paren + 2));
      char state;
      pid_t ppid = 0;
      rest >> state >> ppid;
      pid_t pid = std::stoi(name);
      if (found.count(ppid) && !found.count(pid)) {
        found.insert(pid);
        grew = true;
      }
    }
  }
  found.erase(root);
  return found;
}

// One run of the road, its standard output and error in files.
class Road {
 public:
  // The road's stand-ins and API on `host`; `more_env`: more "NAME=value" settings for it.
  Road(const fs::path& dir, const std::string& host, int api_port, const std::vector<std::string>& more_env = {})
      : dir_(dir) {
    fs::create_directories(dir_);
    pid_ = fork();
    if (pid_ == 0) {
      int out = open((dir_ / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int err = open((dir_ / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(out, STDOUT_FILENO);
      dup2(err, STDERR_FILENO);
      int null = open("/dev/null", O_RDONLY);
      dup2(null, STDIN_FILENO);
      std::vector<std::string> env = {"PATH=/usr/bin:/bin:/usr/sbin:/sbin", "TZ=UTC",
                                      "ROAD_DIR=" + (dir_ / "road").string(), "ROAD_HOST=" + host,
                                      "QUARION__API__HOST=" + host,
                                      "QUARION__API__PORT=" + std::to_string(api_port)};
      env.insert(env.end(), more_env.begin(), more_env.end());
      std::vector<char*> envp;
      for (auto& e : env) envp.push_back(e.data());
      envp.push_back(nullptr);
      std::string script = QUARION_RUN_ROAD;
      std::string build = QUARION_BUILD_DIR;
      char* argv[] = {script.data(), build.data(), nullptr};
      execve(script.c_str(), argv, envp.data());
      _exit(127);
    }
  }
  ~Road() {
    if (pid_ > 0 && Exit(0s) == -1) {
      // A failed test must not leave the road running: its processes, then the script.
      for (pid_t p : Descendants(pid_)) kill(p, SIGKILL);
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  pid_t pid() const { return pid_; }
  std::string Stdout() const { return ReadFile(dir_ / "stdout"); }
  std::string Output() const { return "stdout:\n" + Stdout() + "\nstderr:\n" + ReadFile(dir_ / "stderr"); }

  // The rest of the first stdout line that begins with `prefix`, waiting up to `limit`.
  std::optional<std::string> Line(const std::string& prefix, std::chrono::seconds limit = 60s) const {
    auto until = std::chrono::steady_clock::now() + limit;
    do {
      std::istringstream in(Stdout());
      for (std::string line; std::getline(in, line);) {
        if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size());
      }
      std::this_thread::sleep_for(50ms);
    } while (std::chrono::steady_clock::now() < until && Running(pid_));
    return std::nullopt;
  }

  // Whether the road could not start because another process holds one of its ports (the road's
  // own check, or a stand-in that could not listen after it).
  bool PortTaken() const {
    std::string out = Output();
    for (const char* text : {"is taken; stop what listens there", "cannot listen on", "Address already in use",
                             "Error opening specified endpoint"}) {
      if (out.find(text) != std::string::npos) return true;
    }
    return false;
  }

  // The exit status once the script has ended, waiting up to `limit`; -1 while it runs.
  int Exit(std::chrono::seconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    do {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(20ms);
    } while (std::chrono::steady_clock::now() < until);
    return -1;
  }

 private:
  fs::path dir_;
  pid_t pid_ = -1;
};

std::string DoorEvent(const std::string& value) {
  json j = {{"header",
             {{"messageCreation", "2024-05-14T07:30:00Z"},
              {"messageType", "StateDeterminations"},
              {"rollingStockNumber", "2401"},
              {"sequenceNumber", 1}}},
            {"StateDeterminations",
             {{{"name", "DIO0"}, {"source", "DIO2"}, {"stateTime", "2024-05-14T07:30:00Z"}, {"validity", "1"},
               {"value", value}}}}};
  return j.dump();
}

class RoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int port : kFixedPorts) {
      if (!CanListen(host_, port)) GTEST_SKIP() << "port " << port << " of " << host_ << " is taken";
    }
    dir_ = fs::temp_directory_path() / ("quarion-road-" + std::to_string(getpid()));
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  const std::string host_ = OwnLoopbackAddress();
  fs::path dir_;
};

TEST_F(RoadTest, MessagesReachEveryPeerAndSigtermLeavesNothingRunning) {
  const int api_port = FreePort();
  std::set<pid_t> processes;
  {
    Road road(dir_ / "first", host_, api_port);

    // A fix of the drive at the broker, as the BasicGNSS message of a fresh, usable fix.
    auto basic = road.Line("amqp pubsub/huva/onrsu/orv/gnss/basic gnss.v1 ");
    if (!basic && road.PortTaken()) GTEST_SKIP() << "another process took a port of the road";
    ASSERT_TRUE(basic) << road.Output();
    json fix = json::parse(*basic);
    EXPECT_NEAR(fix["position"]["latitude"].get<double>(), 52.089, 0.01) << *basic;
    EXPECT_NEAR(fix["position"]["longitude"].get<double>(), 5.115, 0.01) << *basic;
    EXPECT_EQ(fix["position"]["type"], "CENTER") << *basic;
    EXPECT_TRUE(fix.contains("timestamp")) << *basic;

    // The same drive at the IT platform, from a 3D fix of one of the two antennas.
    auto gnss = road.Line("rest PUT /v1/gnssdata ");
    ASSERT_TRUE(gnss) << road.Output();
    json body = json::parse(*gnss);
    EXPECT_EQ(body["QVD-Header"]["rollingStockNumber"], "2401") << *gnss;
    EXPECT_EQ(body["gnssValues"]["position"]["gpsMode"], "3D") << *gnss;
    std::string antenna = body["gnssValues"]["measurementMetaData"]["source"];
    EXPECT_TRUE(antenna == "GNSS1" || antenna == "GNSS2") << *gnss;

    // Both antennas are served.
    EXPECT_TRUE(road.Line("ccu  port 8006: connection 1 opened")) << road.Output();
    EXPECT_TRUE(road.Line("ccu  port 8007: connection 1 opened")) << road.Output();

    // A door event from the DIO2 device: left doors not locked.
    httplib::Client api(host_, api_port);
    auto put = api.Put("/v1/statedetermination", DoorEvent("1"), "application/json");
    ASSERT_TRUE(put) << road.Output();
    EXPECT_EQ(put->status, 200);
    auto doors = road.Line("amqp pubsub/huva/onrsu/orv/dorvi1/doorslocked doorslocked.v1 ");
    ASSERT_TRUE(doors) << road.Output();
    EXPECT_EQ(json::parse(*doors)["side1"]["locked"], "FALSE") << *doors;
    auto topic = road.Line("ems  topic:NL.ZT.IT.SOLVARA.STATEDETERMINATION.INBOUND.T.01 ");
    ASSERT_TRUE(topic) << road.Output();
    EXPECT_NE(topic->find("rollingStockNumber=2401"), std::string::npos) << *topic;
    auto queue = road.Line("ems  queue:vt.raw.statedetermination.01 ");
    ASSERT_TRUE(queue) << road.Output();
    EXPECT_EQ(json::parse(*queue)["rollingStockNumber"], "2401") << *queue;

    processes = Descendants(road.pid());
    // The five programs and the relays of the four stand-ins' output at least.
    EXPECT_GE(processes.size(), 9u) << road.Output();
    kill(road.pid(), SIGTERM);
    EXPECT_EQ(road.Exit(60s), 0) << road.Output();
    EXPECT_NE(road.Output().find("road: stopped"), std::string::npos) << road.Output();
    EXPECT_NE(road.Output().find("ORV QLX Quarion service shutting down."), std::string::npos) << road.Output();
  }
  for (pid_t p : processes) EXPECT_FALSE(Running(p)) << "process " << p << " is left running";
  for (int port : kFixedPorts) EXPECT_TRUE(CanListen(host_, port)) << "port " << port << " is still held";
  EXPECT_TRUE(CanListen(host_, api_port));

  // A second road at once.
  Road again(dir_ / "second", host_, api_port);
  auto second = again.Line("amqp pubsub/huva/onrsu/orv/gnss/basic gnss.v1 ");
  // (The ports were found free above: a port taken now is another process's.)
  if (!second && again.PortTaken()) GTEST_SKIP() << "another process took a port of the road";
  EXPECT_TRUE(second) << again.Output();
  kill(again.pid(), SIGTERM);
  EXPECT_EQ(again.Exit(60s), 0) << again.Output();
}

// A FLIRT has a TCMS: snmpd serves a changing speed, which the service PUTs to the IT platform
// together with the near stop derived from it.
TEST_F(RoadTest, AFlirtShowsTheTcmsSpeed) {
  if (getuid() != 0) GTEST_SKIP() << "the TCMS stand-in needs root for UDP port 161";
  Road road(dir_ / "flirt", host_, FreePort(), {"HUVA_RSU_TYPE=FLIRT"});
  auto first = road.Line("rest PUT /v1/rollingstockspeedoverground ");
  if (!first && road.PortTaken()) GTEST_SKIP() << "another process took a port of the road";
  if (!first && road.Output().find("no mount namespace here") != std::string::npos) {
    GTEST_SKIP() << "no mount namespace on this machine";
  }
  ASSERT_TRUE(first) << road.Output();
  json speed = json::parse(*first)["SpeedOverGroundValues"];
  EXPECT_EQ(speed["MeasurementMetaData"]["source"], "TCMS") << *first;
  double km_h = std::stod(speed["rollingStockSpeedOverGround"].get<std::string>());
  EXPECT_GE(km_h, 0.0);
  EXPECT_LE(km_h, 90.0);
  auto near_stop = road.Line("rest PUT /v1/statedetermination ");
  ASSERT_TRUE(near_stop) << road.Output();
  json state = json::parse(*near_stop)["StateDeterminationValues"][0];
  EXPECT_EQ(state["name"], "NearStop") << *near_stop;
  EXPECT_EQ(state["value"], km_h <= 5.0 ? "Stopped" : "Rolling") << *near_stop << " after " << *first;
  kill(road.pid(), SIGTERM);
  EXPECT_EQ(road.Exit(60s), 0) << road.Output();
}

TEST_F(RoadTest, RefusesToStartWhenAPortIsTaken) {
  // Something else listens where the EMS server must.
  int fd = ListenOn(host_, 7222);
  ASSERT_GE(fd, 0);
  Road road(dir_ / "taken", host_, FreePort());
  EXPECT_EQ(road.Exit(60s), 1) << road.Output();
  close(fd);
  EXPECT_NE(road.Output().find("road: port 7222 on " + host_ + " is taken"), std::string::npos) << road.Output();
  EXPECT_TRUE(CanListen(host_, 8006)) << "a stand-in was started";
}

}  // namespace
