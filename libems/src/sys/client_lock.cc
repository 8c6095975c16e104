/*
 * Implements the client lock's wait, notify and unlock, plus flat wrappers that reject a null lock
 * with EMS_INVALID_ARG. Each waiter raises the waiting count. The notifier that wakes it lowers
 * the count, or the waiter does so itself on timeout.
 */
#include "sys/client_lock.h"

#include <new>

namespace ems {

void _emsClientLock::Unlock() {
  // The handler is taken and cleared while still locked, so it runs once, outside the lock, and
  // may set a new handler or take the lock again.
  _emsUnlockHandler handler = uHandler;
  void* closure = uHandlerClosure;
  uHandler = nullptr;
  uHandlerClosure = nullptr;
  condLock.unlock();
  if (handler != nullptr) handler(closure);
}

ems_status _emsClientLock::WaitTimeout(double seconds) {
  ++waiting;
  for (;;) {
    ems_status rc = seconds == -1.0 ? cond.Wait(condLock) : cond.TimedWait(condLock, seconds);
    if (rc == EMS_OK) return EMS_OK;
    if (rc == EMS_TIMEOUT) {
      if (waiting > 0) --waiting;
      return EMS_TIMEOUT;
    }
    // Other wait errors are retried while this waiter is still counted; once a notifier has
    // counted it down, the error is returned.
    if (waiting <= 0) return rc;
  }
}

void _emsClientLock::Notify() {
  if (waiting > 0) {
    cond.Signal();
    --waiting;
  }
}

void _emsClientLock::NotifyAll() {
  if (waiting > 0) {
    cond.Broadcast();
    waiting = 0;
  }
}

void _emsClientLock::SetUnlockHandler(_emsUnlockHandler handler, void* closure) {
  uHandler = handler;
  uHandlerClosure = closure;
}

ems_status _emsClientLock_create(_emsClientLock** out) {
  if (out == nullptr) return EMS_INVALID_ARG;
  *out = new (std::nothrow) _emsClientLock();
  return *out == nullptr ? EMS_NO_MEMORY : EMS_OK;
}

void _emsClientLock_destroy(_emsClientLock* lock) { delete lock; }

ems_status _emsClientLock_waitTimeout(_emsClientLock* lock, double seconds) {
  if (lock == nullptr) return EMS_INVALID_ARG;
  return lock->WaitTimeout(seconds);
}

ems_status _emsClientLock_notify(_emsClientLock* lock) {
  if (lock == nullptr) return EMS_INVALID_ARG;
  lock->Notify();
  return EMS_OK;
}

ems_status _emsClientLock_notifyAll(_emsClientLock* lock) {
  if (lock == nullptr) return EMS_INVALID_ARG;
  lock->NotifyAll();
  return EMS_OK;
}

ems_status _emsClientLock_unlock(_emsClientLock* lock) {
  if (lock == nullptr) return EMS_INVALID_ARG;
  lock->Unlock();
  return EMS_OK;
}

ems_status _emsClientLock_setUnlockHandler(_emsClientLock* lock, _emsUnlockHandler handler,
                                           void* closure) {
  if (lock == nullptr) return EMS_INVALID_ARG;
  lock->SetUnlockHandler(handler, closure);
  return EMS_OK;
}

}  // namespace ems
