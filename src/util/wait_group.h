// WaitGroup: the completion counter that shutdown waits on. Tasks Add before they start and
// Done when they end; Wait blocks until the count is back at zero. Thread-safe.
#pragma once

#include <condition_variable>
#include <mutex>

#include "util/duration.h"

namespace quarion::util {

class WaitGroup {
 public:
  void Add(int n = 1) {
    std::lock_guard lock(mu_);
    count_ += n;
    if (count_ <= 0) cv_.notify_all();
  }
  void Done() { Add(-1); }
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return count_ <= 0; });
  }
  // Waits at most `d`; true when the count reached zero.
  bool WaitFor(Duration d) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, d, [this] { return count_ <= 0; });
  }
  int Count() const {
    std::lock_guard lock(mu_);
    return count_;
  }

 private:
  mutable std::mutex mu_;  // guards count_
  std::condition_variable cv_;
  int count_ = 0;
};

}  // namespace quarion::util
