// CircuitBreaker guards calls to one remote target. While closed it lets every call through and
// counts outcomes; more than five consecutive failures open it. While open it refuses calls at
// once with kErrOpenState ("circuit breaker is open"). After the open period (60 s) the next call
// finds it half-open: it admits `max_requests` trial calls (0 means 1) and refuses the rest with
// kErrTooManyRequests ("too many requests"); that many consecutive successes close it, any
// failure opens it again. With an `interval` above 0 the counts of the closed state are cleared at
// the end of every interval. Every change of state is reported to `on_state_change`.
//
// Each state change starts a new generation; the outcome of a call admitted in an earlier
// generation is ignored, so a slow call cannot close or open a breaker that has moved on.
//
// Thread-safe: one mutex guards the state and counts; the guarded call itself runs without it.
// `on_state_change` runs under that mutex in the task whose call caused the change, so reports
// come in the order of the changes; it must not call back into the breaker. The clock must
// outlive the breaker.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "util/clock.h"
#include "util/duration.h"
#include "util/error.h"

namespace quarion::circuitbreaker {

inline const util::Error kErrOpenState = util::Error::New("circuit breaker is open");
inline const util::Error kErrTooManyRequests = util::Error::New("too many requests");

enum class State { kClosed, kHalfOpen, kOpen };

// "closed", "half-open", "open".
std::string_view StateName(State state);

// Calls and outcomes of the current generation.
struct Counts {
  uint32_t requests = 0;
  uint32_t total_successes = 0;
  uint32_t total_failures = 0;
  uint32_t consecutive_successes = 0;
  uint32_t consecutive_failures = 0;
};

struct Settings {
  std::string name = {};
  uint32_t max_requests = 0;     // trial calls while half-open; 0 means 1
  util::Duration interval{0};    // counting period while closed; 0 or less: never cleared
  util::Duration timeout = std::chrono::seconds(60);  // how long it stays open
  // Called with (name, from, to) on every change of state.
  std::function<void(const std::string&, State, State)> on_state_change = {};
  // Time source; absent: a monotonic clock, so a change of the wall clock does not move it.
  const util::Clock* clock = nullptr;
};

class CircuitBreaker {
 public:
  // More than this many consecutive failures while closed open the breaker.
  static constexpr uint32_t kMaxConsecutiveFailures = 5;

  explicit CircuitBreaker(Settings settings);
  CircuitBreaker(const CircuitBreaker&) = delete;
  CircuitBreaker& operator=(const CircuitBreaker&) = delete;

  // Runs `request` when the breaker admits it and returns its error; a returned error counts as a
  // failure, no error as a success. A refused call returns kErrOpenState or kErrTooManyRequests
  // without running `request`.
  util::Error Execute(const std::function<util::Error()>& request);

  const std::string& Name() const { return settings_.name; }
  // The state now (an open breaker whose period is over reports, and becomes, half-open).
  State CurrentState();
  Counts CurrentCounts();

 private:
  // All below run with mu_ held.
  State StateAt(util::TimePoint now, uint64_t* generation);
  void SetState(State state, util::TimePoint now);
  void NewGeneration(util::TimePoint now);
  void OnSuccess(State state, util::TimePoint now);
  void OnFailure(State state, util::TimePoint now);

  const Settings settings_;
  const uint32_t max_requests_;  // settings_.max_requests, 0 taken as 1
  const util::Clock& clock_;

  std::mutex mu_;  // guards everything below
  State state_ = State::kClosed;
  uint64_t generation_ = 0;
  Counts counts_;
  std::optional<util::TimePoint> expiry_;  // end of the counting period or of the open period
};

}  // namespace quarion::circuitbreaker
