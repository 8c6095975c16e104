// `_emsResponse`: a request that waits for the server's reply.
//
// The requester creates the record, registers it with the link under its response id, sends the
// request and waits; the link's reader thread completes it (Complete) with status 1 and the reply,
// or with 2 (link closed), 4 (fault-tolerant switch) or 8 (connection lost) when the link goes, so
// that no request stays blocked after its link is gone. The requester owns the record and destroys
// it after the wait; the reply message then belongs to the requester.
//
// Thread-safety: `status` and `reply` are guarded by `lock` (a client lock).
#ifndef EMS_CORE_RESPONSE_H_
#define EMS_CORE_RESPONSE_H_

#include <cstdint>

#include "ems/status.h"
#include "sys/client_lock.h"

namespace ems {

// Status values of a pending request.
enum : uint16_t {
  kResponsePending = 0,
  kResponseArrived = 1,
  kResponseLinkClosed = 2,
  kResponseFtSwitch = 4,
  kResponseConnectionLost = 8,
};

using _emsResponseCallback = void (*)(void* reply, void* closure);

struct _emsResponse {
  _emsClientLock lock;
  uint16_t status = kResponsePending;   // guarded by lock
  void* reply = nullptr;                 // the reply message (emsMsg); guarded by lock
  int32_t id = 0;                        // the request's response id
  _emsResponseCallback callback = nullptr;  // replies handled by a function instead of a waiter
  void* closure = nullptr;
  bool block = false;
  bool completionEvent = false;
  bool internalAsyncSend = false;
};

// EMS_INVALID_ARG for a null out-parameter, EMS_NO_MEMORY.
ems_status _emsResponse_create(_emsResponse** out);
// Waits while the status is 0: at most `seconds` per wait when above 0, else without limit. A
// wake-up with the status still 0 waits again for the full time. EMS_OK once the status is set;
// EMS_INTR when the wait was interrupted; EMS_EXCEPTION on time-out or any other outcome.
ems_status _emsResponse_wait(_emsResponse* response, double seconds);
void _emsResponse_destroy(_emsResponse* response);

// Sets the status (and reply) and wakes the waiter. Used by the link.
void _emsResponse_complete(_emsResponse* response, uint16_t status, void* reply);

}  // namespace ems

#endif  // EMS_CORE_RESPONSE_H_
