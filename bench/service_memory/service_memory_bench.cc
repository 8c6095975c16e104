// What the running service holds in memory, read from /proc as an operator would:
// - at rest: the service started with the DIO2 receiver on and the CCU and TCMS clients off, no
//   AMQP broker and no EMS server; after `--settle` seconds (5) it prints VmRSS, its anonymous
//   and file-backed parts, the thread count and the resident size of every mapping of 64 KiB or
//   more;
// - with `--load MINUTES`: the same service against the AMQP test broker and the test EMS server,
//   sent `--rate` DIO2 PUTs per second (100; door sides and near stop in turn, each value
//   changing, so every event is published), VmRSS sampled once a minute; it prints the series and
//   its first, last and largest value, and the mappings as at rest.
//   service_memory_bench [--settle S] [--load MINUTES] [--rate N] [--binary PATH]
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "broker_process.h"
#include "ems_test_server.h"
#include "testing/free_port.h"
#include "testing/own_loopback.h"
#include "testing/program.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using quarion::testing::FreePort;
using quarion::testing::Process;
using quarion::testing::ReadFile;
using quarion::testing::StartProgram;
using quarion::testing::WaitForText;

// The fields of /proc/PID/status that are sizes in kB, and Threads.
std::map<std::string, long> Status(pid_t pid) {
  std::map<std::string, long> out;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string key = line.substr(0, colon);
    if (key.rfind("Vm", 0) == 0 || key.rfind("Rss", 0) == 0 || key == "Threads") {
      out[key] = std::atol(line.c_str() + colon + 1);
    }
  }
  return out;
}

// Resident kB per mapped file ("[heap]", "[anon]" and the like for the others), largest first.
std::vector<std::pair<long, std::string>> ResidentByMapping(pid_t pid) {
  std::map<std::string, long> rss;
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
  std::string line, name;
  while (std::getline(in, line)) {
    if (line.rfind("Rss:", 0) == 0) {
      rss[name] += std::atol(line.c_str() + 4);
    } else if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) &&
               line.find('-') < line.find(' ')) {
      std::istringstream fields(line);
      std::string range, perms, offset, dev, inode;
      fields >> range >> perms >> offset >> dev >> inode;
      std::getline(fields >> std::ws, name);
      if (name.empty()) name = "[anon]";
    }
  }
  std::vector<std::pair<long, std::string>> out;
  for (auto& [n, kb] : rss) out.emplace_back(kb, n);
  std::sort(out.rbegin(), out.rend());
  return out;
}

// A DIO2 device's message: door side 1, door side 2 and near stop in turn, each with a value that
// differs from its previous one, so that every event is a change that the streams publish.
std::string DIO2Body(int seq) {
  static const char* kNames[] = {"DIO0", "DIO1", "DIO2"};
  nlohmann::json state = {{"name", kNames[seq % 3]}, {"source", "DIO2"}, {"stateTime", "2023-11-10T09:50:30Z"},
                          {"validity", "1"}, {"value", std::to_string(seq / 3 % 2)}};
  nlohmann::json message = {{"header",
                             {{"messageCreation", "2023-11-10T09:50:31Z"},
                              {"messageType", "StateDeterminations"},
                              {"rollingStockNumber", "2401"},
                              {"sequenceNumber", seq}}},
                            {"StateDeterminations", {state}}};
  return message.dump();
}

struct Options {
  int settle_s = 5;
  int load_minutes = 0;
  int rate = 100;
  std::string binary = QUARION_BINARY;
};

void PrintMemory(pid_t pid) {
  auto st = Status(pid);
  std::printf("VmRSS %ld kB (anonymous %ld kB, file %ld kB), %ld threads\n", st["VmRSS"], st["RssAnon"],
              st["RssFile"], st["Threads"]);
  for (auto& [kb, name] : ResidentByMapping(pid)) {
    if (kb >= 64) std::printf("  %6ld kB  %s\n", kb, name.c_str());
  }
}

int Run(const Options& o) {
  auto dir = std::filesystem::temp_directory_path() / ("quarion-memory-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir / "spool");
  std::filesystem::create_directories(dir / "masterdata");
  const int port = FreePort();
  std::vector<std::string> env = {"HUVA_RSU_NR=2401",
                                  "HUVA_RSU_TYPE=KVO",
                                  "HUVA_RSU_DIO2=YES",
                                  "ENABLE_DIO2SUPPORT=true",
                                  "DISABLE_CCUCLIENT=YES",
                                  "DISABLE_FLIRTTCMSCLIENT=YES",
                                  "METRICS_SPOOLDIRECTORY=" + (dir / "spool").string(),
                                  "MASTERDATA_PATH=" + (dir / "masterdata").string(),
                                  "QUARION__API__PORT=" + std::to_string(port)};

  std::unique_ptr<quarion::testpeers::BrokerProcess> broker;
  std::unique_ptr<quarion::testpeers::EmsTestServer> ems;
  if (o.load_minutes > 0) {
    broker = quarion::testpeers::BrokerProcess::Start({});
    if (!broker) return std::fprintf(stderr, "cannot start the AMQP test broker\n"), 1;
    // The EMS adapter's port is fixed (7222): the server takes a loopback address of its own.
    ems = std::make_unique<quarion::testpeers::EmsTestServer>("admin", "");
    const std::string host = quarion::testing::FirstOwnLoopbackAddress(
        [&](const std::string& address) { return ems->Start(7222, address); });
    if (host.empty()) return std::fprintf(stderr, "no loopback address with port 7222 free\n"), 1;
    env.push_back("AMQP_URL=" + broker->url());
    env.push_back("IT_HOST=" + host);
  }

  const Process service = StartProgram(o.binary, env, {}, false);
  const pid_t pid = service.pid;
  int status = 1;
  if (!WaitForText(service.stderr_path, "ORV QLX Quarion service started.", 30s)) {
    std::fprintf(stderr, "the service did not start:\n%s\n", ReadFile(service.stderr_path).c_str());
  } else {
    std::this_thread::sleep_for(std::chrono::seconds(o.settle_s));
    std::printf("at rest, %d s after the start:\n", o.settle_s);
    PrintMemory(pid);
    status = 0;
  }

  if (status == 0 && o.load_minutes > 0) {
    std::atomic<bool> stop{false};
    std::atomic<long> sent{0}, failed{0};
    std::thread load([&] {
      httplib::Client client("127.0.0.1", port);
      client.set_read_timeout(30s);
      const auto start = Clock::now();
      for (int seq = 0; !stop; ++seq) {
        std::this_thread::sleep_until(start + std::chrono::microseconds(1000000LL * seq / o.rate));
        auto res = client.Put("/v1/statedetermination", DIO2Body(seq), "application/json");
        ++sent;
        if (!res || res->status != 200) ++failed;
      }
    });
    std::vector<long> series;
    std::printf("under load, %d PUT/s, VmRSS once a minute:\n", o.rate);
    for (int minute = 0; minute <= o.load_minutes; ++minute) {
      if (minute > 0) std::this_thread::sleep_for(60s);
      auto st = Status(pid);
      series.push_back(st["VmRSS"]);
      std::printf("  minute %3d  VmRSS %6ld kB  threads %3ld  sent %ld  failed %ld\n", minute, st["VmRSS"],
                  st["Threads"], sent.load(), failed.load());
      std::fflush(stdout);
    }
    stop = true;
    load.join();
    std::printf("VmRSS start %ld kB, end %ld kB, largest %ld kB; %ld PUTs, %ld failed\n", series.front(),
                series.back(), *std::max_element(series.begin(), series.end()), sent.load(), failed.load());
    std::printf("at the end of the load:\n");
    PrintMemory(pid);
    if (failed > 0) status = 1;
  }

  kill(pid, SIGTERM);
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  std::filesystem::remove(service.stderr_path);
  std::filesystem::remove_all(dir);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string arg = argv[i];
    if (arg == "--settle") o.settle_s = std::atoi(argv[i + 1]);
    else if (arg == "--load") o.load_minutes = std::atoi(argv[i + 1]);
    else if (arg == "--rate") o.rate = std::max(1, std::atoi(argv[i + 1]));
    else if (arg == "--binary") o.binary = argv[i + 1];
    else return std::fprintf(stderr, "usage: service_memory_bench [--settle S] [--load MINUTES] [--rate N] [--binary PATH]\n"), 2;
  }
  return Run(o);
}
