// ThrottledSender<T> keeps the newest value handed over and lets a throttle task send it to its
// handlers at most once per interval: the first hand-over sends at once; afterwards a hand-over
// sends only when it comes more than one interval (strictly) after the start of the previous
// throttled send, and then the task sends the newest value at the moment it runs. A value handed
// over within the interval only replaces the stored value; it is never sent by itself, since the
// next send comes only with a later hand-over, which stores its own value first. With an interval
// of zero or less nothing is ever sent and no task is started. Absent handlers are skipped.
//
// The throttle task (a thread) starts on the first Send and is stopped by Close; outcomes of the
// throttled sends are logged and counted by the handlers, never returned.
//
// Ownership: the stream owns the sender and closes it when it ends; the destructor closes too, so
// the task never outlives the sender. Thread-safety: one mutex guards the stored value, its
// timestamp and the task; Send copies the value under it, and the task copies it back under it
// and calls the handlers without it. Lock order: this mutex, then the throttle lock.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "sender/handler.h"
#include "throttle/throttle.h"
#include "util/clock.h"
#include "util/duration.h"
#include "util/error.h"

namespace quarion::sender {

struct ThrottledOptions {
  util::Duration interval{0};  // least time between two throttled sends; 0 or less: never send
};

template <class T>
class ThrottledSender {
 public:
  // `throttle_clock` measures the interval (absent: a monotonic clock); `clock` gives SendNow's
  // timestamp.
  ThrottledSender(ThrottledOptions options, std::vector<std::shared_ptr<Handler<T>>> handlers,
                  const util::Clock* throttle_clock = nullptr,
                  const util::Clock& clock = util::SystemClock())
      : options_(options), handlers_(std::move(handlers)), throttle_clock_(throttle_clock),
        clock_(clock) {}
  ~ThrottledSender() { Close(); }
  ThrottledSender(const ThrottledSender&) = delete;
  ThrottledSender& operator=(const ThrottledSender&) = delete;

  // Hands `data` over (see above). Always returns no error.
  util::Error Send(const T& data, util::TimePoint timestamp) {
    std::lock_guard lock(mu_);
    if (!task_ && !closed_ && options_.interval > util::Duration::zero()) {
      for (const auto& handler : handlers_) {
        if (handler) {
          handler->logger().Infof("Throttling delivery once every %s",
                                  util::FormatDuration(options_.interval).c_str());
        }
      }
      task_ = throttle::ThrottleFunc(options_.interval, false, [this] { ThrottledSend(); },
                                     throttle_clock_);
    }
    if (!task_) return {};  // switched off (or closed before it ever started): dropped
    data_ = data;
    timestamp_ = timestamp;
    task_->Trigger();
    return {};
  }

  // Send with the current time.
  util::Error SendNow(const T& data) { return Send(data, clock_.Now()); }

  // Stops the throttle task and waits for it to end (a send in progress finishes first). Later
  // Sends send nothing. Repeatable. Not to be called from a handler.
  void Close() {
    throttle::ThrottleTask* task = nullptr;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      task = task_.get();
    }
    if (task) {
      task->Stop();
      task->Join();  // without the mutex: the task takes it to copy the value
    }
  }

 private:
  void ThrottledSend() {
    std::optional<T> data;
    util::TimePoint timestamp;
    {
      std::lock_guard lock(mu_);
      data = data_;
      timestamp = timestamp_;
    }
    if (!data) return;
    for (const auto& handler : handlers_) {
      if (handler) handler->Handle(*data, timestamp);
    }
  }

  const ThrottledOptions options_;
  const std::vector<std::shared_ptr<Handler<T>>> handlers_;  // fixed at construction
  const util::Clock* const throttle_clock_;
  const util::Clock& clock_;

  std::mutex mu_;  // guards data_, timestamp_, task_ and closed_
  std::optional<T> data_;
  util::TimePoint timestamp_{};
  std::unique_ptr<throttle::ThrottleTask> task_;  // set once, by the first Send; reset never
  bool closed_ = false;
};

template <class T>
std::unique_ptr<ThrottledSender<T>> NewThrottledSender(
    ThrottledOptions options, std::vector<std::shared_ptr<Handler<T>>> handlers) {
  return std::make_unique<ThrottledSender<T>>(options, std::move(handlers));
}

}  // namespace quarion::sender
