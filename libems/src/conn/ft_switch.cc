/*
 * Writes the session side of a fault-tolerant switch. Under localLock it empties every consumer's
 * queued messages and retains each open queue consumer. Then, without that lock, it reads each
 * one's state under its consLock and appends it to the caller's stream.
 */
#include <vector>

#include "conn/connection.h"
#include "consumer/consumer.h"
#include "core/error.h"
#include "wire/stream.h"

namespace ems {

ems_status _emsSession_onFTSwitch(_emsSession* session, _emsStream* qcstate) {
  if (session == nullptr || qcstate == nullptr) return EMS_INVALID_ARG;
  std::vector<_emsMsgConsumer*> queue_consumers;
  {
    std::lock_guard<_emsMutex> g(session->localLock);
    for (_emsMsgConsumer* c : session->consumers) {
      c->msgQueue.Clear();
      if (c->isQueue && !c->closed) {
        _emsObjectId_Retain(c);
        queue_consumers.push_back(c);
      }
    }
  }
  ems_status st = EMS_OK;
  for (_emsMsgConsumer* c : queue_consumers) {
    bool activated, receiving;
    int32_t receive_id;
    {
      std::lock_guard<_emsMutex> g(c->consLock);
      activated = c->activated;
      receiving = c->receiving;
      receive_id = c->receiveId;
    }
    // After the first failed write the remaining writes are skipped, but every retained consumer
    // is still released.
    if (st == EMS_OK) st = _emsStream_writeVarLong(qcstate, c->consid);
    if (st == EMS_OK) st = _emsStream_writeBoolean(qcstate, activated);
    if (st == EMS_OK) st = _emsStream_writeBoolean(qcstate, receiving);
    if (st == EMS_OK) st = _emsStream_writeInt(qcstate, receive_id);
    _emsObjectId_ReleaseEx(c, false);
  }
  if (st != EMS_OK) _emsLocalErrorString_Write("_emsSession_onFTSwitch", "Error writing to consumer stream.");
  return st;
}

}  // namespace ems
