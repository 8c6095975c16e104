// InFlight: the sends and receives under way, which a reconnection or Close waits for until there
// are none. Each one runs with a stop token of its own that follows its caller's cancellation and
// that CancelAll requests too, so that a close can end the waits of operations that a silent
// broker would otherwise hold up to their own time-outs. Thread-safe.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <vector>

namespace quarion::ztamqp {

class InFlight {
 public:
  // Registers one operation from construction to destruction (every way out of the scope).
  class Scope {
   public:
    Scope(InFlight& f, std::stop_token cancel) : f_(f), forward_(std::move(cancel), Forward{&stop_}) {
      f_.Enter(&stop_);
    }
    ~Scope() { f_.Leave(&stop_); }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

    // Requested when the caller's cancellation is, or by CancelAll.
    std::stop_token token() const { return stop_.get_token(); }

   private:
    struct Forward {
      std::stop_source* to;
      void operator()() const { to->request_stop(); }
    };
    InFlight& f_;
    std::stop_source stop_;  // declared before forward_, which may request it at once
    std::stop_callback<Forward> forward_;
  };

  // True when no operation is under way, at once or before `deadline`.
  bool WaitZeroUntil(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mu_);
    return cv_.wait_until(lock, deadline, [this] { return ops_.empty(); });
  }

  void WaitZero() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return ops_.empty(); });
  }

  // Requests the stop token of every operation under way.
  void CancelAll() {
    std::lock_guard lock(mu_);  // held: a registered source is alive until Leave
    for (std::stop_source* op : ops_) op->request_stop();
  }

 private:
  void Enter(std::stop_source* op) {
    std::lock_guard lock(mu_);
    ops_.push_back(op);
  }
  void Leave(std::stop_source* op) {
    std::lock_guard lock(mu_);
    ops_.erase(std::find(ops_.begin(), ops_.end(), op));
    if (ops_.empty()) cv_.notify_all();
  }

  std::mutex mu_;  // guards ops_
  std::condition_variable cv_;
  std::vector<std::stop_source*> ops_;  // the operations under way
};

}  // namespace quarion::ztamqp
