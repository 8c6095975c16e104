// A stand-in for the IT platform on loopback, for the tests of everything that PUTs to it: an
// HTTP server on a free port of 127.0.0.1 that records every request (method, path, body,
// headers) and answers with the status a test sets (204 unless told otherwise), optionally after
// a delay. A 302 answer points elsewhere; answers other than 204 carry a small body that the
// client must ignore. Thread-safe; the server stops when the object goes.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

namespace quarion::testing {

class FakeITPlatform {
 public:
  struct Request {
    std::string method, path, body;
    httplib::Headers headers;
    nlohmann::json Json() const { return nlohmann::json::parse(body); }
  };

  explicit FakeITPlatform(int status = 204) : status_(status) {
    auto handle = [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mu_);
        seen_.push_back({req.method, req.path, req.body, req.headers});
        cv_.notify_all();
      }
      int delay = delay_ms_.load();
      if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
      int status = status_.load();
      res.status = status;
      if (status == 302) res.set_header("Location", "/elsewhere");
      if (status != 204) res.set_content("ignored body", "text/plain");
    };
    svr_.Put(".*", handle);
    svr_.Post(".*", handle);
    svr_.Get(".*", handle);
    port_ = svr_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { svr_.listen_after_bind(); });
    while (!svr_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~FakeITPlatform() {
    svr_.stop();
    thread_.join();
  }
  FakeITPlatform(const FakeITPlatform&) = delete;
  FakeITPlatform& operator=(const FakeITPlatform&) = delete;

  int port() const { return port_; }
  std::string Address() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string Url(const std::string& path) const { return Address() + path; }
  void Answer(int status) { status_ = status; }
  void Delay(int ms) { delay_ms_ = ms; }

  std::vector<Request> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  // Waits up to 10 s for at least n requests and gives those seen by then.
  std::vector<Request> WaitFor(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return seen_.size() >= n; });
    return seen_;
  }

 private:
  httplib::Server svr_;
  std::thread thread_;
  int port_ = 0;
  std::atomic<int> status_;
  std::atomic<int> delay_ms_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Request> seen_;
};

}  // namespace quarion::testing
