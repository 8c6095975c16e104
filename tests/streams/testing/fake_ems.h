// A stand-in for the EMS adapter in tests: every session records what is sent through it, in one
// log shared by all sessions of the client, so tests see the order across destinations. Sends can
// be made to fail. Thread-safe.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "emsclient/client.h"

namespace quarion::testing {

struct SentEMS {
  std::string destination;
  emsclient::DestinationType type;
  // Text message body, or map message fields.
  std::variant<std::string, std::vector<emsclient::MapField>> body;
  std::string delivery_mode;
  int32_t expiration_ms = 0;
};

class FakeEMSClient : public emsclient::Client {
 public:
  util::Error Close() override { return {}; }
  util::Error Connect() override { return {}; }
  bool IsConnected() override { return true; }
  util::Result<std::shared_ptr<emsclient::Session>> GetSession(const std::string& name,
                                                               emsclient::DestinationType type) override {
    std::lock_guard lock(mu_);
    if (fail_sessions_) return util::Error::New("no connection to EMS server");
    auto& s = sessions_[name];
    if (!s) s = std::make_shared<Session>(this, name, type);
    return std::shared_ptr<emsclient::Session>(s);
  }

  void FailSessions(bool fail) {
    std::lock_guard lock(mu_);
    fail_sessions_ = fail;
  }
  std::vector<SentEMS> Sent() const {
    std::lock_guard lock(mu_);
    return sent_;
  }
  // Waits up to 10 s for at least n sends.
  std::vector<SentEMS> WaitFor(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return sent_.size() >= n; });
    return sent_;
  }

 private:
  class Session : public emsclient::Session {
   public:
    Session(FakeEMSClient* owner, std::string name, emsclient::DestinationType type)
        : owner_(owner), name_(std::move(name)), type_(type) {}
    util::Error Close() override { return {}; }
    emsclient::ReceivedText ReceiveText(int32_t) override { return {"", true, {}}; }
    util::Error SendMap(const std::vector<emsclient::MapField>& fields, int32_t,
                        std::string_view mode, int32_t expiration) override {
      return owner_->Record({name_, type_, fields, std::string(mode), expiration});
    }
    util::Result<std::string> SendReceiveText(const std::string&, std::string_view, int32_t) override {
      return util::Error::New("not supported");
    }
    util::Error SendText(const std::string& text, int32_t, std::string_view mode,
                         int32_t expiration) override {
      return owner_->Record({name_, type_, text, std::string(mode), expiration});
    }

   private:
    FakeEMSClient* owner_;
    std::string name_;
    emsclient::DestinationType type_;
  };

  util::Error Record(SentEMS s) {
    std::lock_guard lock(mu_);
    sent_.push_back(std::move(s));
    cv_.notify_all();
    return {};
  }

  mutable std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  bool fail_sessions_ = false;
  std::map<std::string, std::shared_ptr<Session>> sessions_;
  std::vector<SentEMS> sent_;
};

}  // namespace quarion::testing
