// Test doubles for the sender tests: a recorder of rate counts, a recorder of sends that a test
// can wait on, and an EMS Client/Session that log every call in order and fail on request.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "emsclient/client.h"
#include "sender/handler_core.h"
#include "util/error.h"

namespace quarion::sender::testing {

class RateRecorder {
 public:
  RateCounter Counter() {
    return [this](const std::string& title, const std::string& subtitle) {
      std::lock_guard lock(mu_);
      ++counts_[{title, subtitle}];
    };
  }
  int Count(const std::string& title, const std::string& subtitle) const {
    std::lock_guard lock(mu_);
    auto it = counts_.find({title, subtitle});
    return it == counts_.end() ? 0 : it->second;
  }
  int Total() const {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& [k, v] : counts_) n += v;
    return n;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::pair<std::string, std::string>, int> counts_;
};

// A counter that counts nothing, for tests about something else.
inline RateCounter Uncounted() {
  return [](const std::string&, const std::string&) {};
}

// Values in the order they were handed to a send function; a test waits for a count.
template <class V>
class SendLog {
 public:
  void Add(V v) {
    std::lock_guard lock(mu_);
    values_.push_back(std::move(v));
    cv_.notify_all();
  }
  // True when at least n values arrived within a generous real-time bound.
  bool WaitFor(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return values_.size() >= n; });
  }
  std::vector<V> Values() const {
    std::lock_guard lock(mu_);
    return values_;
  }
  size_t Size() const {
    std::lock_guard lock(mu_);
    return values_.size();
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<V> values_;
};

// What the fake EMS adapter saw, one line per call:
//   "session <name> <queue|topic>", "text <destination> <text> <delay> <mode> <ttl>",
//   "map <destination> <name>=<value>,... <delay> <mode> <ttl>".
class FakeEMSSession;

class FakeEMSClient : public emsclient::Client {
 public:
  util::Error Close() override { return {}; }
  util::Error Connect() override { return {}; }
  bool IsConnected() override { return true; }
  util::Result<std::shared_ptr<emsclient::Session>> GetSession(
      const std::string& name, emsclient::DestinationType type) override;

  void Record(std::string line) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(line));
  }
  std::vector<std::string> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // Failures to produce: a GetSession of this name; the n-th send call (1-based, all sessions).
  void FailSessionFor(std::string name) {
    std::lock_guard lock(mu_);
    fail_session_ = std::move(name);
  }
  void FailSendNumber(int n) {
    std::lock_guard lock(mu_);
    fail_sends_.push_back(n);
  }
  // Counts a send and says whether it should fail.
  bool NextSendFails() {
    std::lock_guard lock(mu_);
    ++sends_;
    for (int n : fail_sends_) {
      if (n == sends_) return true;
    }
    return false;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
  std::string fail_session_;
  std::vector<int> fail_sends_;
  int sends_ = 0;
  std::map<std::pair<std::string, int>, std::shared_ptr<FakeEMSSession>> sessions_;
};

class FakeEMSSession : public emsclient::Session {
 public:
  FakeEMSSession(FakeEMSClient* client, std::string name) : client_(client), name_(std::move(name)) {}
  util::Error Close() override { return {}; }
  emsclient::ReceivedText ReceiveText(int32_t) override { return {"", true, {}}; }
  util::Result<std::string> SendReceiveText(const std::string&, std::string_view, int32_t) override {
    return util::Error::New("not offered by the fake");
  }
  util::Error SendText(const std::string& text, int32_t delay, std::string_view mode,
                       int32_t ttl) override {
    return Sent("text " + name_ + " " + text + Tail(delay, mode, ttl));
  }
  util::Error SendMap(const std::vector<emsclient::MapField>& fields, int32_t delay,
                      std::string_view mode, int32_t ttl) override {
    std::string text;
    for (const auto& f : fields) {
      if (!text.empty()) text += ",";
      text += f.name + "=";
      if (const auto* s = std::get_if<std::string>(&f.value)) text += *s;
      if (const auto* b = std::get_if<bool>(&f.value)) text += *b ? "true" : "false";
    }
    return Sent("map " + name_ + " " + text + Tail(delay, mode, ttl));
  }

 private:
  static std::string Tail(int32_t delay, std::string_view mode, int32_t ttl) {
    return " " + std::to_string(delay) + " " + std::string(mode) + " " + std::to_string(ttl);
  }
  util::Error Sent(std::string line) {
    bool fail = client_->NextSendFails();
    client_->Record(fail ? "failed " + line : line);
    if (fail) return util::Error::New("send refused: " + line);
    return {};
  }
  FakeEMSClient* client_;
  std::string name_;
};

inline util::Result<std::shared_ptr<emsclient::Session>> FakeEMSClient::GetSession(
    const std::string& name, emsclient::DestinationType type) {
  Record("session " + name + " " + emsclient::String(type));
  std::lock_guard lock(mu_);
  if (name == fail_session_) return util::Error::New("failed to connect to EMS");
  auto& s = sessions_[{name, static_cast<int>(type)}];
  if (!s) s = std::make_shared<FakeEMSSession>(this, name);
  return std::shared_ptr<emsclient::Session>(s);
}

}  // namespace quarion::sender::testing
