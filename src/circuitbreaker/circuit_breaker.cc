/*
 * Implements a circuit breaker that passes requests while closed, rejects them while open and
 * admits a limited number for trial while half-open. All state sits under mu_. StateAt applies
 * time-driven changes lazily on each query, and NewGeneration resets counts and expiry on every
 * change. OnSuccess and OnFailure decide transitions from request results, and a generation number
 * ties each result to the period in which its request was admitted.
 */
#include "circuitbreaker/circuit_breaker.h"

#include <chrono>

namespace quarion::circuitbreaker {
namespace {

const util::Clock& DefaultClock() { return util::SteadyClock(); }

}  // namespace

std::string_view StateName(State state) {
  switch (state) {
    case State::kClosed:
      return "closed";
    case State::kHalfOpen:
      return "half-open";
    case State::kOpen:
      return "open";
  }
  // Reached only for a value outside the enum's three cases.
  return "unknown";
}

CircuitBreaker::CircuitBreaker(Settings settings)
    : settings_(std::move(settings)),
      max_requests_(settings_.max_requests == 0 ? 1 : settings_.max_requests),
      clock_(settings_.clock ? *settings_.clock : DefaultClock()) {
  std::lock_guard lock(mu_);
  // Starts the first generation, so the initial state gets its expiry before any request.
  NewGeneration(clock_.Now());
}

util::Error CircuitBreaker::Execute(const std::function<util::Error()>& request) {
  uint64_t generation = 0;
  {
    std::lock_guard lock(mu_);
    // Admission happens under the lock; the lock is released while the request runs so other
    // callers are not blocked.
    State state = StateAt(clock_.Now(), &generation);
    if (state == State::kOpen) return kErrOpenState;
    // Half-open admits at most max_requests_ requests per generation. For example, with 3, a
    // fourth request gets kErrTooManyRequests until the state changes.
    if (state == State::kHalfOpen && counts_.requests >= max_requests_) return kErrTooManyRequests;
    ++counts_.requests;
  }

  util::Error err = request();

  std::lock_guard lock(mu_);
  util::TimePoint now = clock_.Now();
  uint64_t current = 0;
  State state = StateAt(now, &current);
  if (current != generation) return err;  // admitted before a change of state: not counted
  if (err) {
    OnFailure(state, now);
  } else {
    OnSuccess(state, now);
  }
  return err;
}

State CircuitBreaker::CurrentState() {
  std::lock_guard lock(mu_);
  uint64_t generation = 0;
  return StateAt(clock_.Now(), &generation);
}

Counts CircuitBreaker::CurrentCounts() {
  std::lock_guard lock(mu_);
  return counts_;
}

State CircuitBreaker::StateAt(util::TimePoint now, uint64_t* generation) {
  switch (state_) {
    case State::kClosed:
      // A closed breaker with an interval clears its counts each time the interval passes, without
      // changing state. The expiry must lie strictly before now.
      if (expiry_ && *expiry_ < now) NewGeneration(now);
      break;
    case State::kOpen:
      // Once the open timeout has passed, the next query moves the breaker to half-open, which has
      // no expiry.
      if (expiry_ && *expiry_ < now) SetState(State::kHalfOpen, now);
      break;
    case State::kHalfOpen:
      break;
  }
  *generation = generation_;
  return state_;
}

void CircuitBreaker::SetState(State state, util::TimePoint now) {
  // The same state again starts no new generation and fires no callback.
  if (state_ == state) return;
  State previous = state_;
  state_ = state;
  NewGeneration(now);
  if (settings_.on_state_change) settings_.on_state_change(settings_.name, previous, state);
}

void CircuitBreaker::NewGeneration(util::TimePoint now) {
  ++generation_;
  counts_ = Counts{};
  expiry_.reset();
  switch (state_) {
    case State::kClosed:
      // An interval of zero or less sets no expiry, so counts in closed state accumulate until a
      // change of state.
      if (settings_.interval > util::Duration::zero()) expiry_ = now + settings_.interval;
      break;
    case State::kOpen:
      expiry_ = now + settings_.timeout;
      break;
    case State::kHalfOpen:
      break;
  }
}

void CircuitBreaker::OnSuccess(State state, util::TimePoint now) {
  ++counts_.total_successes;
  ++counts_.consecutive_successes;
  counts_.consecutive_failures = 0;
  // With max_requests_ 3, for example, three successes in a row in half-open close the breaker.
  if (state == State::kHalfOpen && counts_.consecutive_successes >= max_requests_) {
    SetState(State::kClosed, now);
  }
}

void CircuitBreaker::OnFailure(State state, util::TimePoint now) {
  ++counts_.total_failures;
  ++counts_.consecutive_failures;
  counts_.consecutive_successes = 0;
  // A closed breaker opens only once consecutive failures exceed kMaxConsecutiveFailures, while
  // any single failure in half-open reopens it.
  if (state == State::kClosed && counts_.consecutive_failures > kMaxConsecutiveFailures) {
    SetState(State::kOpen, now);
  } else if (state == State::kHalfOpen) {
    SetState(State::kOpen, now);
  }
}

}  // namespace quarion::circuitbreaker
