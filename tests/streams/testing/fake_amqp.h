// A stand-in for the AMQP connection in tests: records every message sent, and can be made to
// fail. Thread-safe.
#pragma once

#include <proton/types.hpp>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ztamqp/connection.h"

namespace quarion::testing {

class FakeAMQPConnection : public ztamqp::Connection {
 public:
  struct Sent {
    std::string address;
    ztamqp::Message message;
    // The body text parsed as JSON.
    nlohmann::json Body() const {
      return nlohmann::json::parse(proton::get<std::string>(message.body()));
    }
  };

  util::Error AcceptMessage(std::stop_token, const std::string&, const ztamqp::ReceivedMessage&) override {
    return util::Error::New("not supported");
  }
  void Close() override {}
  util::Result<ztamqp::ReceivedMessage> Receive(std::stop_token, const std::string&,
                                                const std::string&) override {
    return util::Error::New("not supported");
  }
  util::Error Send(std::stop_token, const std::string& address, const ztamqp::Message& m) override {
    std::lock_guard lock(mu_);
    ++attempts_;
    cv_.notify_all();
    if (fail_) return util::Error::New("link detached");
    sent_.push_back({address, m});
    cv_.notify_all();
    return {};
  }

  void Fail(bool fail) {
    std::lock_guard lock(mu_);
    fail_ = fail;
  }
  std::vector<Sent> SentMessages() const {
    std::lock_guard lock(mu_);
    return sent_;
  }
  // Waits up to 10 s for at least n sends, failed ones included; their number.
  size_t WaitForAttempts(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return attempts_ >= n; });
    return attempts_;
  }
  // Waits up to 10 s for at least n messages.
  std::vector<Sent> WaitFor(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return sent_.size() >= n; });
    return sent_;
  }

 private:
  mutable std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  bool fail_ = false;
  size_t attempts_ = 0;
  std::vector<Sent> sent_;
};

}  // namespace quarion::testing
