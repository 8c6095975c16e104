// Test-side helpers for the AMQP test broker: BrokerProcess starts amqp_test_broker as a child
// process on a loopback port and collects its stdout lines; Subscriber attaches a receiving link
// to an address and collects what the broker fans out to it.
//
// Each object owns what it starts (the child process, a Proton container thread) and stops it in
// its destructor. Methods are thread-safe.
#pragma once

#include <proton/container.hpp>
#include <proton/message.hpp>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace quarion::testpeers {

struct BrokerOptions {
  int port = 0;  // 0: a free port
  std::string user;
  std::string password;
  bool anonymous = true;
  std::string mode = "accept";  // accept, reject, release, modify, stall
};

class BrokerProcess {
 public:
  // Starts the broker and waits for its port line; nullptr when it does not come up.
  static std::unique_ptr<BrokerProcess> Start(const BrokerOptions& options);
  ~BrokerProcess();

  int port() const { return port_; }
  std::string url() const { return "amqp://127.0.0.1:" + std::to_string(port_); }

  // Sends a control line ("mode stall", "drop") to the broker's stdin.
  void Control(const std::string& line);

  // The first output line (after the port line) that starts with `prefix` and contains every
  // text of `contains`, waiting at most `timeout` for it.
  std::optional<std::string> WaitForLine(const std::string& prefix,
                                         const std::vector<std::string>& contains,
                                         std::chrono::milliseconds timeout);
  std::vector<std::string> Lines() const;

  // Kills the broker (SIGKILL) and waits for it.
  void Kill();

  // SIGSTOP / SIGCONT: the broker stops answering, its connections staying open, and resumes.
  void Pause();
  void Resume();

 private:
  BrokerProcess() = default;
  void ReadLoop(int fd);

  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int port_ = 0;
  std::thread reader_;
  mutable std::mutex mu_;  // guards lines_, eof_
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  bool eof_ = false;
};

class SubscriberHandler;

class Subscriber {
 public:
  // Connects anonymously to `url`, attaches a receiver to `address` and waits for the attach;
  // nullptr when that fails within 5 s.
  static std::unique_ptr<Subscriber> Start(const std::string& url, const std::string& address);
  ~Subscriber();

  // The next message, waiting at most `timeout`.
  std::optional<proton::message> Next(std::chrono::milliseconds timeout);

 private:
  Subscriber() = default;
  std::unique_ptr<SubscriberHandler> handler_;
  std::unique_ptr<proton::container> container_;  // runs on thread_
  std::thread thread_;
};

}  // namespace quarion::testpeers
