// The client lock: a mutex, a condition and a count of waiters, used for every wait in the client
// (pending replies, receive queues, connection state).
//
// Protocol: the user takes the lock (Lock), checks its own condition, and waits with WaitTimeout
// while it does not hold; a notifier takes the lock, changes the state, calls Notify/NotifyAll and
// releases with Unlock. `waiting` and the unlock handler are only touched with the lock held. A
// waiter always re-checks its condition after a wait returns.
//
// Owned by the record that waits on it (a pending request, a queue, a connection).
#ifndef EMS_SYS_CLIENT_LOCK_H_
#define EMS_SYS_CLIENT_LOCK_H_

#include <cstdint>

#include "sys/mutex.h"

namespace ems {

using _emsUnlockHandler = void (*)(void* closure);

class _emsClientLock {
 public:
  _emsClientLock() = default;
  _emsClientLock(const _emsClientLock&) = delete;
  _emsClientLock& operator=(const _emsClientLock&) = delete;

  void Lock() { condLock.lock(); }
  // Releases the lock; a pending unlock handler is cleared first and run after the release.
  void Unlock();

  // Called with the lock held. `seconds` exactly -1.0 waits without limit; otherwise at most that
  // long (0 or less runs out at once). Returns EMS_OK when notified (or woken spuriously),
  // EMS_TIMEOUT when the time ran out.
  ems_status WaitTimeout(double seconds);

  // Called with the lock held: wake one waiter (and count it as woken) / wake all waiters.
  void Notify();
  void NotifyAll();

  // Called with the lock held: run `handler(closure)` once, after the next Unlock.
  void SetUnlockHandler(_emsUnlockHandler handler, void* closure);

  int32_t waiting_for_testing() const { return waiting; }

  // Lockable, for std::unique_lock; unlock() runs the unlock handler like Unlock().
  void lock() { Lock(); }
  void unlock() { Unlock(); }

  _emsMutex condLock;
  _emsCondition cond;

 private:
  int32_t waiting = 0;                       // guarded by condLock
  _emsUnlockHandler uHandler = nullptr;      // guarded by condLock
  void* uHandlerClosure = nullptr;           // guarded by condLock
};

// Flat forms used throughout the client. All give EMS_INVALID_ARG for a null lock.
ems_status _emsClientLock_create(_emsClientLock** out);
void _emsClientLock_destroy(_emsClientLock* lock);
ems_status _emsClientLock_waitTimeout(_emsClientLock* lock, double seconds);
ems_status _emsClientLock_notify(_emsClientLock* lock);
ems_status _emsClientLock_notifyAll(_emsClientLock* lock);
ems_status _emsClientLock_unlock(_emsClientLock* lock);
ems_status _emsClientLock_setUnlockHandler(_emsClientLock* lock, _emsUnlockHandler handler, void* closure);

}  // namespace ems

#endif  // EMS_SYS_CLIENT_LOCK_H_
