// The service's HTTP server under load, beside a bare cpp-httplib server as the yardstick:
// - BM_Livez/<server>: GET /livez over keep-alive connections, one per benchmark thread
//   (items_per_second is the throughput; the service's figure must stay at 0.8 of the bare one);
// - BM_IdleConnections: what 1000 idle connections cost the service in memory and threads, and
//   how long /livez takes while they are open.
//   http_server_bench [benchmark options]
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "api/router.h"
#include "async/server.h"
#include "logging/logging.h"

namespace quarion {
namespace {

using namespace std::chrono_literals;

// One server for all threads of a run, started by the first thread and stopped by the last.
class LivezServer {
 public:
  virtual ~LivezServer() = default;
  virtual int port() const = 0;
};

class ServiceServer : public LivezServer {
 public:
  ServiceServer() {
    auto router = api::NewRouter(nullptr);
    server_ = (*router)->ListenAndServe(wg_, "127.0.0.1", 0);
    port_ = server_->WaitListening(5s);
  }
  ~ServiceServer() override { server_->Shutdown(); }
  int port() const override { return port_; }

 private:
  util::WaitGroup wg_;
  std::unique_ptr<async::Server> server_;
  int port_ = 0;
};

class BareHttplibServer : public LivezServer {
 public:
  BareHttplibServer() {
    svr_.set_tcp_nodelay(true);
    svr_.Get("/livez", [](const httplib::Request&, httplib::Response& res) { res.status = 200; });
    port_ = svr_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { svr_.listen_after_bind(); });
    while (!svr_.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~BareHttplibServer() override {
    svr_.stop();
    thread_.join();
  }
  int port() const override { return port_; }

 private:
  httplib::Server svr_;
  std::thread thread_;
  int port_ = 0;
};

std::unique_ptr<LivezServer> g_server;

template <class S>
void BM_Livez(benchmark::State& state) {
  if (state.thread_index() == 0) g_server = std::make_unique<S>();
  // The loop's start is a barrier: inside it, thread 0 has set the server up.
  std::unique_ptr<httplib::Client> client;
  for (auto _ : state) {
    if (!client) {
      client = std::make_unique<httplib::Client>("127.0.0.1", g_server->port());
      client->set_keep_alive(true);
      client->set_tcp_nodelay(true);
    }
    auto res = client->Get("/livez");
    if (!res || res->status != 200) {
      state.SkipWithError("request failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    // Every thread has left its loop once thread 0 is here (the loop end is a barrier).
    g_server.reset();
  }
}
BENCHMARK_TEMPLATE(BM_Livez, ServiceServer)->Name("BM_Livez/service")->ThreadRange(1, 4)->UseRealTime();
BENCHMARK_TEMPLATE(BM_Livez, BareHttplibServer)->Name("BM_Livez/bare_cpp_httplib")->ThreadRange(1, 4)->UseRealTime();

// The resident memory of this process in bytes, and its number of threads.
std::pair<double, double> RssAndThreads() {
  std::ifstream in("/proc/self/status");
  double rss = 0, threads = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmRSS:")) rss = std::stod(line.substr(6)) * 1024;
    if (line.starts_with("Threads:")) threads = std::stod(line.substr(8));
  }
  return {rss, threads};
}

int Connect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

void BM_IdleConnections(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  ServiceServer server;
  httplib::Client warm("127.0.0.1", server.port());
  warm.Get("/livez");
  std::this_thread::sleep_for(100ms);
  auto [rss0, threads0] = RssAndThreads();
  std::vector<int> fds;
  for (int i = 0; i < n; ++i) {
    int fd = Connect(server.port());
    if (fd < 0) {
      state.SkipWithError("connect failed");
      break;
    }
    // Half idle, half in the middle of a request header.
    if (i % 2 == 1) send(fd, "GET /livez HTTP/1.1\r\nHost: a\r\n", 30, MSG_NOSIGNAL);
    fds.push_back(fd);
  }
  std::this_thread::sleep_for(200ms);
  auto [rss1, threads1] = RssAndThreads();
  for (auto _ : state) {
    httplib::Client c("127.0.0.1", server.port());
    auto res = c.Get("/livez");
    if (!res || res->status != 200) {
      state.SkipWithError("request failed");
      break;
    }
  }
  for (int fd : fds) close(fd);
  state.counters["rss_bytes_per_connection"] = (rss1 - rss0) / n;
  state.counters["server_threads_added"] = threads1 - threads0;
}
BENCHMARK(BM_IdleConnections)->Arg(1000)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace quarion

int main(int argc, char** argv) {
  quarion::logging::SetLevelForTesting(quarion::logging::Level::kError, false);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
