// Recursive mutex and condition variable of the EMS client.
//
// `_emsMutex` is the only mutex kind in the client: recursive, so a thread that holds a lock may
// take it again (initialisation re-enters the library lock, exported operations re-enter object
// locks). It satisfies the standard Lockable requirements, so std::lock_guard / std::unique_lock
// work with it.
//
// `_emsCondition` waits on an `_emsMutex`. Timed waits run on the monotonic clock: the train's wall
// clock is stepped by time synchronisation, and a deadline on it could expire at once or hang for
// the size of the step. A waiter must hold the mutex exactly once when it waits (the wait releases
// one level of ownership only).
//
// Both are owned by value by the record they guard; neither may be copied or moved.
#ifndef EMS_SYS_MUTEX_H_
#define EMS_SYS_MUTEX_H_

#include <pthread.h>
#include <time.h>

#include "ems/status.h"

namespace ems {

class _emsMutex {
 public:
  _emsMutex();
  ~_emsMutex();
  _emsMutex(const _emsMutex&) = delete;
  _emsMutex& operator=(const _emsMutex&) = delete;

  void lock() { pthread_mutex_lock(&mutex_); }
  void unlock() { pthread_mutex_unlock(&mutex_); }
  bool try_lock() { return pthread_mutex_trylock(&mutex_) == 0; }

  pthread_mutex_t* native() { return &mutex_; }

 private:
  pthread_mutex_t mutex_;
};

// Adds `seconds` (fractions allowed, truncated to nanoseconds) to `base`, carrying nanoseconds
// above 999999999 into the seconds. Negative or zero waits give `base` itself.
timespec AddSeconds(timespec base, double seconds);

class _emsCondition {
 public:
  _emsCondition();
  ~_emsCondition();
  _emsCondition(const _emsCondition&) = delete;
  _emsCondition& operator=(const _emsCondition&) = delete;

  // Wakes one / every waiter. Returns EMS_OK, or EMS_INVALID_ARG when the call fails.
  ems_status Signal();
  ems_status Broadcast();

  // Waits until woken; the caller holds `mutex`. Spurious wake-ups return EMS_OK: callers re-check
  // their own condition. Returns EMS_INVALID_ARG when the wait fails.
  ems_status Wait(_emsMutex& mutex);

  // Waits at most `seconds` (0 or less runs out at once). Returns EMS_OK when woken, EMS_TIMEOUT
  // when the time ran out, EMS_INTR when interrupted, EMS_INVALID_ARG for any other failure.
  ems_status TimedWait(_emsMutex& mutex, double seconds);

  // The clock that deadlines of TimedWait are measured on (CLOCK_MONOTONIC).
  static constexpr clockid_t kClock = CLOCK_MONOTONIC;

 private:
  pthread_cond_t cond_;
};

}  // namespace ems

#endif  // EMS_SYS_MUTEX_H_
