/*
 * Creates, waits on, completes and destroys pending-request records: a waiter sleeps on the
 * record's lock until a completer sets a non-zero status and wakes all waiters.
 */
#include "core/response.h"

#include <new>

namespace ems {

ems_status _emsResponse_create(_emsResponse** out) {
  if (out == nullptr) return EMS_INVALID_ARG;
  *out = new (std::nothrow) _emsResponse();
  return *out == nullptr ? EMS_NO_MEMORY : EMS_OK;
}

ems_status _emsResponse_wait(_emsResponse* response, double seconds) {
  if (response == nullptr) return EMS_INVALID_ARG;
  response->lock.Lock();
  ems_status result = EMS_OK;
  while (response->status == kResponsePending) {
    ems_status rc = response->lock.WaitTimeout(seconds > 0 ? seconds : -1.0);
    if (rc == EMS_OK) continue;
    result = rc == EMS_INTR ? EMS_INTR : EMS_EXCEPTION;
    break;
  }
  response->lock.Unlock();
  return result;
}

void _emsResponse_destroy(_emsResponse* response) { delete response; }

void _emsResponse_complete(_emsResponse* response, uint16_t status, void* reply) {
  if (response == nullptr) return;
  response->lock.Lock();
  response->status = status;
  response->reply = reply;
  // The waiter tests the status under this same lock, so a completion that comes before the wait
  // starts is seen by its loop condition and not lost.
  response->lock.NotifyAll();
  response->lock.Unlock();
}

}  // namespace ems
