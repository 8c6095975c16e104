/*
 * Throttler rations a consumer's wake-ups. Trigger marks work as waiting, either at once or, when
 * trailing, for the end of the period after the last wake-up, and Next blocks until that moment or
 * until Stop. ThrottleTask runs a function on its own thread each time Next returns true.
 */
#include "throttle/throttle.h"

#include <chrono>

namespace quarion::throttle {
namespace {

const util::Clock& DefaultClock() { return util::SteadyClock(); }

}  // namespace

Throttler::Throttler(util::Duration period, bool trailing, const util::Clock* clock)
    : period_(period), trailing_(trailing), clock_(clock ? *clock : DefaultClock()) {}

void Throttler::Stop() {
  std::lock_guard lock(mu_);
  stop_ = true;
  cv_.notify_all();
}

void Throttler::Trigger() {
  std::lock_guard lock(mu_);
  if (waiting_ || stop_) return;
  util::TimePoint now = clock_.Now();
  // Example with a period of 60 s and the last wake-up at 0: a trigger at 61 wakes at once, while
  // one at 10 or 60 waits until 60 when trailing and is dropped otherwise.
  if (!last_ || now - *last_ > period_) {
    waiting_ = true;
    cv_.notify_all();
    return;
  }
  if (trailing_) {
    waiting_ = true;
    wake_at_ = *last_ + period_;
    cv_.notify_all();
  }
  // Otherwise the trigger is dropped: a later one decides.
}

bool Throttler::Next() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (stop_) return false;
    if (waiting_) {
      if (!wake_at_) break;
      util::TimePoint now = clock_.Now();
      if (now >= *wake_at_) break;
      cv_.wait_for(lock, *wake_at_ - now);
      continue;
    }
    cv_.wait(lock);
  }
  waiting_ = false;
  wake_at_.reset();
  // The period is measured from when the consumer took the work, not from the trigger.
  last_ = clock_.Now();
  return true;
}

ThrottleTask::ThrottleTask(util::Duration period, bool trailing, std::function<void()> f,
                           const util::Clock* clock)
    : throttler_(period, trailing, clock) {
  thread_ = std::thread([this, f = std::move(f)] {
    while (throttler_.Next()) f();
  });
}

ThrottleTask::~ThrottleTask() {
  Stop();
  Join();
}

void ThrottleTask::Join() {
  std::lock_guard lock(join_mu_);
  if (thread_.joinable()) thread_.join();
}

std::unique_ptr<ThrottleTask> ThrottleFunc(util::Duration period, bool trailing,
                                           std::function<void()> f, const util::Clock* clock) {
  return std::make_unique<ThrottleTask>(period, trailing, std::move(f), clock);
}

}  // namespace quarion::throttle
