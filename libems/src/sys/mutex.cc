/*
 * Wraps pthread mutexes, which are created recursive, and condition variables tied to the
 * monotonic clock. TimedWait turns a relative wait in seconds into an absolute deadline with
 * AddSeconds, read from that same clock.
 */
#include "sys/mutex.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace ems {

_emsMutex::_emsMutex() {
  pthread_mutexattr_t attr;
  // Failures here mean the process is out of resources at start-up; there is no sane way on.
  if (pthread_mutexattr_init(&attr) != 0) std::abort();
  // The recursive type lets the thread that owns the mutex lock it again without deadlocking.
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  if (pthread_mutex_init(&mutex_, &attr) != 0) std::abort();
  pthread_mutexattr_destroy(&attr);
}

_emsMutex::~_emsMutex() { pthread_mutex_destroy(&mutex_); }

timespec AddSeconds(timespec base, double seconds) {
  // The negated test also sends NaN here, so base is returned unchanged.
  if (!(seconds > 0)) return base;
  double whole = std::floor(seconds);
  base.tv_sec += static_cast<time_t>(whole);
  // Example: {10 s, 800000000 ns} plus 1.5 gives {11, 1300000000}, and the carry makes it {12,
  // 300000000}; a single carry is enough because both parts are below one second.
  base.tv_nsec += static_cast<long>((seconds - whole) * 1e9);
  if (base.tv_nsec > 999999999L) {
    base.tv_sec += 1;
    base.tv_nsec -= 1000000000L;
  }
  return base;
}

_emsCondition::_emsCondition() {
  pthread_condattr_t attr;
  if (pthread_condattr_init(&attr) != 0) std::abort();
  // This must be the clock TimedWait reads for its deadline; otherwise pthread would judge the
  // deadline against the default real-time clock.
  pthread_condattr_setclock(&attr, kClock);
  if (pthread_cond_init(&cond_, &attr) != 0) std::abort();
  pthread_condattr_destroy(&attr);
}

_emsCondition::~_emsCondition() {
  // A condition that still has waiters cannot be destroyed: wake them and try again.
  while (pthread_cond_destroy(&cond_) == EBUSY) pthread_cond_broadcast(&cond_);
}

ems_status _emsCondition::Signal() {
  return pthread_cond_signal(&cond_) == 0 ? EMS_OK : EMS_INVALID_ARG;
}

ems_status _emsCondition::Broadcast() {
  return pthread_cond_broadcast(&cond_) == 0 ? EMS_OK : EMS_INVALID_ARG;
}

ems_status _emsCondition::Wait(_emsMutex& mutex) {
  int rc;
  do {
    rc = pthread_cond_wait(&cond_, mutex.native());
  } while (rc == EINTR);
  return rc == 0 ? EMS_OK : EMS_INVALID_ARG;
}

ems_status _emsCondition::TimedWait(_emsMutex& mutex, double seconds) {
  timespec now{};
  clock_gettime(kClock, &now);
  timespec deadline = AddSeconds(now, seconds);
  int rc = pthread_cond_timedwait(&cond_, mutex.native(), &deadline);
  // Only 0 counts as woken; ETIMEDOUT and EINTR get codes of their own, and anything else is
  // EMS_INVALID_ARG.
  switch (rc) {
    case 0:
      return EMS_OK;
    case ETIMEDOUT:
      return EMS_TIMEOUT;
    case EINTR:
      return EMS_INTR;
    default:
      return EMS_INVALID_ARG;
  }
}

}  // namespace ems
