// Completion<T>: a value that one thread (the container's) sets once and another waits for with a
// time-out and a stop token. A waiter that gave up marks it cancelled, so that work still queued
// for it can be dropped. Thread-safe.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>

#include "util/duration.h"

namespace quarion::ztamqp {

template <class T>
class Completion {
 public:
  // Sets the value; false when it was already set (the first value wins).
  bool Set(T value) {
    std::lock_guard lock(mu_);
    if (value_) return false;
    value_.emplace(std::move(value));
    cv_.notify_all();
    return true;
  }

  // The value, or nothing when `timeout` passed or `stop` was requested first.
  std::optional<T> Wait(util::Duration timeout, std::stop_token stop = {}) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, stop, timeout, [this] { return value_.has_value(); });
    return value_;
  }

  bool IsSet() const {
    std::lock_guard lock(mu_);
    return value_.has_value();
  }

  void Cancel() { cancelled_ = true; }
  bool Cancelled() const { return cancelled_; }

 private:
  mutable std::mutex mu_;  // guards value_
  std::condition_variable_any cv_;
  std::optional<T> value_;
  std::atomic<bool> cancelled_{false};
};

}  // namespace quarion::ztamqp
