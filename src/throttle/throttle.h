// The release mechanism behind a throttled sender. A Throttler lets a task run at most once per
// period: Trigger asks for a release, and releases it at once only when more than one period has
// passed since the start of the previous run (the first trigger always releases). A trigger
// inside the period is dropped, or, in trailing mode, released when the period ends. Next, called
// by the task, waits for a release and records its start.
//
// ThrottleFunc starts such a task on a thread that runs `f` once per release; the returned
// ThrottleTask owns that thread. Stop ends the task after a run in progress; Join waits for it;
// the destructor does both, so the thread never outlives the task object (and what `f` uses must
// outlive the ThrottleTask).
//
// Thread-safe: Trigger, Stop and Join may be called from any task; one mutex (the throttle lock)
// guards the state and is never held while `f` runs. The clock must outlive the throttler.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "util/clock.h"
#include "util/duration.h"

namespace quarion::throttle {

class ThrottleDriver {
 public:
  virtual ~ThrottleDriver() = default;
  // Ends the task: it finishes a run in progress and then stops. Repeatable.
  virtual void Stop() = 0;
  // Asks for a release (see Throttler).
  virtual void Trigger() = 0;
};

class Throttler : public ThrottleDriver {
 public:
  // `clock` absent: a monotonic clock, so a change of the wall clock does not stall releases.
  Throttler(util::Duration period, bool trailing, const util::Clock* clock = nullptr);

  void Stop() override;
  void Trigger() override;
  // Waits for a release; true when the task should run now, false once stopped.
  bool Next();

 private:
  const util::Duration period_;
  const bool trailing_;
  const util::Clock& clock_;

  std::mutex mu_;  // the throttle lock: guards everything below
  std::condition_variable cv_;
  std::optional<util::TimePoint> last_;     // start of the latest run; none before the first
  std::optional<util::TimePoint> wake_at_;  // trailing release not before this time
  bool waiting_ = false;                    // a release is pending
  bool stop_ = false;
};

class ThrottleTask : public ThrottleDriver {
 public:
  ThrottleTask(util::Duration period, bool trailing, std::function<void()> f,
               const util::Clock* clock);
  ~ThrottleTask() override;  // Stop and Join
  ThrottleTask(const ThrottleTask&) = delete;
  ThrottleTask& operator=(const ThrottleTask&) = delete;

  void Stop() override { throttler_.Stop(); }
  void Trigger() override { throttler_.Trigger(); }
  // Waits until the task's thread has ended (after Stop). Repeatable; not from `f` itself.
  void Join();

 private:
  Throttler throttler_;
  std::mutex join_mu_;  // serialises Join
  std::thread thread_;
};

// Starts a task that runs `f` once after each release of a Throttler(period, trailing, clock).
std::unique_ptr<ThrottleTask> ThrottleFunc(util::Duration period, bool trailing,
                                           std::function<void()> f,
                                           const util::Clock* clock = nullptr);

}  // namespace quarion::throttle
