// The service-wide cancellation signal is a C++20 std::stop_source; parts receive its
// std::stop_token. These helpers wait on a token. Safe from any thread.
#pragma once

#include <condition_variable>
#include <mutex>
#include <stop_token>

#include "util/duration.h"

namespace quarion::util {

// Sleeps for `d` or until `token` is cancelled. Returns true when the whole time passed,
// false when cancelled (also when it was cancelled before the call). Uses a steady clock.
inline bool SleepFor(std::stop_token token, Duration d) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  return !cv.wait_for(lock, token, d, [] { return false; }) && !token.stop_requested();
}

}  // namespace quarion::util
