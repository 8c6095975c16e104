// InFlight: a count of sends and receives under way that a reconnection or Close waits on until it
// is zero. Thread-safe.
#pragma once

#include <condition_variable>
#include <mutex>

namespace quarion::ztamqp {

class InFlight {
 public:
  void Enter() {
    std::lock_guard lock(mu_);
    ++count_;
  }
  void Leave() {
    std::lock_guard lock(mu_);
    if (--count_ == 0) cv_.notify_all();
  }
  void WaitZero() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return count_ == 0; });
  }

  // Enter on construction, Leave on every way out of the scope.
  class Scope {
   public:
    explicit Scope(InFlight& f) : f_(f) { f_.Enter(); }
    ~Scope() { f_.Leave(); }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    InFlight& f_;
  };

 private:
  std::mutex mu_;  // guards count_
  std::condition_variable cv_;
  int count_ = 0;
};

}  // namespace quarion::ztamqp
