// The CCU stand-in as a program: replays a recorded drive on one or more TCP ports of 127.0.0.1 (or
// of the address of --host) as a CCU offers its antennas' NMEA streams. Every connection gets the
// drive from its start, one epoch a second at the turn of the second, stamped with that second,
// looped for as long as the client stays. One line on standard output per connection that opens or
// ends; stops on SIGINT or SIGTERM.
//   ccu_test_server [--host A] --nmea FILE --port N [--port N ...]
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "peers/ccu/fake_ccu.h"
#include "peers/ccu/nmea_drive.h"
#include "peers/out_line.h"

namespace {

using quarion::testpeers::FakeCCU;
using quarion::testpeers::NmeaDrive;
using quarion::testpeers::OutLine;

int Usage() {
  std::fprintf(stderr, "usage: ccu_test_server [--host A] --nmea FILE --port N [--port N ...]\n");
  return 2;
}

// Sends the drive, one epoch at each turn of the second, until the client goes or the server stops.
void Replay(const NmeaDrive& drive, FakeCCU::Conn& conn) {
  using namespace std::chrono;
  auto next = ceil<seconds>(system_clock::now());
  for (size_t i = 0;; i = (i + 1) % drive.size(), next += seconds(1)) {
    auto wait = ceil<milliseconds>(next - system_clock::now());
    if (wait.count() > 0 && !conn.Wait(wait)) return;
    if (!conn.Send(drive.Stamped(i, next))) return;
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string host = "127.0.0.1";
  std::string path;
  std::vector<int> ports;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (i + 1 >= argc) return Usage();
    if (arg == "--host") {
      host = argv[++i];
    } else if (arg == "--nmea") {
      path = argv[++i];
    } else if (arg == "--port") {
      ports.push_back(std::atoi(argv[++i]));
    } else {
      return Usage();
    }
  }
  if (path.empty() || ports.empty()) return Usage();

  std::ifstream in(path);
  if (!in) {
    std::fprintf(stderr, "ccu_test_server: cannot read %s\n", path.c_str());
    return 1;
  }
  std::stringstream text;
  text << in.rdbuf();
  std::string error;
  auto drive = NmeaDrive::Parse(text.str(), &error);
  if (!drive) {
    std::fprintf(stderr, "ccu_test_server: %s: %s\n", path.c_str(), error.c_str());
    return 1;
  }

  // The signals are taken by sigwait below; every thread started from here on keeps them blocked.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  std::vector<std::unique_ptr<FakeCCU>> servers;
  for (int port : ports) {
    auto server = FakeCCU::Listen(host, port, [&drive, port](int n, FakeCCU::Conn& conn) {
      OutLine("port " + std::to_string(port) + ": connection " + std::to_string(n) + " opened");
      Replay(*drive, conn);
      OutLine("port " + std::to_string(port) + ": connection " + std::to_string(n) + " ended");
    });
    if (server == nullptr) {
      std::fprintf(stderr, "ccu_test_server: cannot listen on %s:%d\n", host.c_str(), port);
      return 1;
    }
    servers.push_back(std::move(server));
  }
  std::string listening = "replaying " + std::to_string(drive->size()) + " fixes of " + path + " on";
  for (int port : ports) listening += " " + host + ":" + std::to_string(port);
  OutLine(listening);

  int sig = 0;
  sigwait(&stop_signals, &sig);
  servers.clear();  // closes every connection and joins its thread
  return 0;
}
