// BoundedQueue<T>: the bounded queue between the parts of the service. A writer blocks while the
// queue is full (nothing is dropped, no time-out) unless it passes a stop token, which lets it give
// up on cancellation; TryPush drops instead (the stop-signal queue). A reader blocks until a value
// arrives or its stop token is cancelled. Values leave in the order they came. Thread-safe: any
// number of writers and readers.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>

namespace quarion::util {

template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Blocks while full, then appends.
  void Push(T value) {
    std::unique_lock lock(mu_);
    not_full_.wait(lock, [this] { return items_.size() < capacity_; });
    items_.push_back(std::move(value));
    not_empty_.notify_one();
  }

  // Blocks while full; false (value not queued) when `token` is cancelled first.
  bool Push(T value, std::stop_token token) {
    std::unique_lock lock(mu_);
    if (!not_full_.wait(lock, token, [this] { return items_.size() < capacity_; })) return false;
    items_.push_back(std::move(value));
    not_empty_.notify_one();
    return true;
  }

  // Appends when there is room; false (value dropped) when full.
  bool TryPush(T value) {
    std::lock_guard lock(mu_);
    if (items_.size() >= capacity_) return false;
    items_.push_back(std::move(value));
    not_empty_.notify_one();
    return true;
  }

  // Blocks until a value is there; nullopt when `token` is cancelled first.
  std::optional<T> Pop(std::stop_token token) {
    std::unique_lock lock(mu_);
    if (!not_empty_.wait(lock, token, [this] { return !items_.empty(); })) return std::nullopt;
    return TakeLocked();
  }

  std::optional<T> TryPop() {
    std::lock_guard lock(mu_);
    if (items_.empty()) return std::nullopt;
    return TakeLocked();
  }

  size_t size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }
  size_t capacity() const { return capacity_; }

 private:
  T TakeLocked() {
    T value = std::move(items_.front());
    items_.pop_front();
    not_full_.notify_one();
    return value;
  }

  const size_t capacity_;
  mutable std::mutex mu_;  // guards items_
  std::condition_variable_any not_full_;
  std::condition_variable_any not_empty_;
  std::deque<T> items_;
};

}  // namespace quarion::util
