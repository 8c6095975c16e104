// A stand-in for the IT platform on loopback, for the tests of everything that PUTs to it and for
// the program it_test_server: an HTTP server on 127.0.0.1 or a given address (a free port, or a
// given one) that records every request (method, path, body, headers) and answers with the status
// a test sets (204 unless told otherwise), optionally after a delay. A 302 answer points
// elsewhere; answers other than 204 carry a small body that the client must ignore.
//
// Thread-safe; the server's threads belong to the object and stop when it goes. An observer, when
// given, is called on the server's request threads, one call per request, before the answer.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace quarion::testpeers {

class FakeITPlatform {
 public:
  struct Request {
    std::string method, path, body;
    httplib::Headers headers;
    nlohmann::json Json() const { return nlohmann::json::parse(body); }
  };

  struct Options {
    int status = 204;
    std::string host = "127.0.0.1";
    int port = 0;  // 0: a free port
    std::function<void(const Request&)> on_request;
    bool record = true;  // false: Seen() stays empty (a long-running stand-in keeps nothing)
  };

  explicit FakeITPlatform(int status = 204) : FakeITPlatform(Answering(status)) {}

  // Throws std::runtime_error naming the address and port when it cannot listen.
  explicit FakeITPlatform(Options options)
      : status_(options.status), on_request_(std::move(options.on_request)), record_(options.record) {
    auto handle = [this](const httplib::Request& req, httplib::Response& res) {
      Request seen{req.method, req.path, req.body, req.headers};
      if (on_request_) on_request_(seen);
      if (record_) {
        std::lock_guard lock(mu_);
        seen_.push_back(std::move(seen));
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
    svr_.set_tcp_nodelay(true);
    // The library's default on Linux is SO_REUSEPORT, which would let a second stand-in share the
    // port unnoticed, and whose closed connections block a plain SO_REUSEADDR listener for a
    // minute. SO_REUSEADDR alone frees the port at once for the next run.
    svr_.set_socket_options([](socket_t sock) {
      int yes = 1;
      setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    if (options.port == 0) {
      port_ = svr_.bind_to_any_port(options.host);
    } else if (svr_.bind_to_port(options.host, options.port)) {
      port_ = options.port;
    } else {
      port_ = -1;
    }
    if (port_ <= 0) {
      throw std::runtime_error("cannot listen on " + options.host + ":" + std::to_string(options.port));
    }
    host_ = options.host;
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
  std::string Address() const { return "http://" + host_ + ":" + std::to_string(port_); }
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
  static Options Answering(int status) {
    Options options;
    options.status = status;
    return options;
  }

  httplib::Server svr_;
  std::thread thread_;
  std::string host_;
  int port_ = 0;
  std::atomic<int> status_;
  std::atomic<int> delay_ms_{0};
  const std::function<void(const Request&)> on_request_;
  const bool record_;
  std::mutex mu_;  // guards seen_; with cv_ signals a new request
  std::condition_variable cv_;
  std::vector<Request> seen_;
};

}  // namespace quarion::testpeers
