// The IT platform stand-in as a program: answers every request on 127.0.0.1 (or the address of
// --host) with a status (204 unless told otherwise) and writes one line per request to standard
// output: the method, the path and the body (JSON written on one line). Stops on SIGINT or SIGTERM.
//   it_test_server [--host A] [--port N] [--status S]          (--port 0 or none: a free port)
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "fake_it_platform.h"
#include "peers/out_line.h"

namespace {

using quarion::testpeers::FakeITPlatform;
using quarion::testpeers::OutLine;

// The body on one line: JSON compacted, any other text with its line breaks shown as spaces.
std::string OneLine(const std::string& body) {
  auto json = nlohmann::json::parse(body, nullptr, false);
  if (!json.is_discarded()) return json.dump();
  std::string out = body;
  for (char& c : out) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return out;
}

int Usage() {
  std::fprintf(stderr, "usage: it_test_server [--host A] [--port N] [--status S]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  FakeITPlatform::Options options;
  options.record = false;
  options.on_request = [](const FakeITPlatform::Request& r) { OutLine(r.method + " " + r.path + " " + OneLine(r.body)); };
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (i + 1 >= argc) return Usage();
    if (arg == "--host") {
      options.host = argv[++i];
    } else if (arg == "--port") {
      options.port = std::atoi(argv[++i]);
    } else if (arg == "--status") {
      options.status = std::atoi(argv[++i]);
    } else {
      return Usage();
    }
  }

  // The signals are taken by sigwait below; the server's threads keep them blocked.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  try {
    FakeITPlatform server(options);
    OutLine("listening on " + server.Address());
    int sig = 0;
    sigwait(&stop_signals, &sig);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "it_test_server: %s\n", e.what());
    return 1;
  }
  return 0;
}
