// The test EMS server as a program: listens on 127.0.0.1 (or the given address) and prints each
// received message's line to standard output until it is stopped (SIGINT / SIGTERM).
//   ems_test_server [--host A] [--port N] [--user U] [--password P]
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <unistd.h>

#include "ems_test_server.h"

namespace {
volatile std::sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }
}  // namespace

int main(int argc, char** argv) {
  uint16_t port = 0;
  std::string host = "127.0.0.1";
  std::string user = "admin";
  std::string password;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--port") == 0) port = static_cast<uint16_t>(std::atoi(argv[i + 1]));
    else if (std::strcmp(argv[i], "--host") == 0) host = argv[i + 1];
    else if (std::strcmp(argv[i], "--user") == 0) user = argv[i + 1];
    else if (std::strcmp(argv[i], "--password") == 0) password = argv[i + 1];
  }
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  quarion::testpeers::EmsTestServer server(user, password);
  if (!server.Start(port, host)) {
    std::fprintf(stderr, "cannot listen\n");
    return 1;
  }
  std::printf("listening on %s\n", server.url().c_str());
  std::fflush(stdout);
  size_t printed = 0;
  while (!g_stop) {
    server.WaitForLines(printed + 1, 200);
    // Only the new lines: the server's lock is held for as long as they take to copy.
    for (const std::string& line : server.LinesSince(printed)) {
      std::printf("%s\n", line.c_str());
      ++printed;
    }
    std::fflush(stdout);
  }
  server.Stop();
  return 0;
}
