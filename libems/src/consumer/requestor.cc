// The requestor: a producer, a temporary reply destination and a consumer on it.
#include "consumer/consumer.h"
#include "core/error.h"

namespace ems {

// Closes the consumer only if Close has not already taken it. Both swap the atomic field to 0, so
// whichever runs first closes it and the other sees 0. The producer and the temporary reply
// destination are released here.
_emsMsgRequestor::~_emsMsgRequestor() {
  if (emsMsgConsumer c = consumer.exchange(0); c != 0) emsMsgConsumer_Close(c);
  if (producer != 0) emsMsgProducer_Close(producer);
  if (receiveDest != 0) emsTempDestination_delete(receiveDest);
}

}  // namespace ems

using namespace ems;

namespace {

ems_status CreateRequestor(emsSession session, emsDestination destination, emsMsgRequestor* out) {
  static const char* kFn = "_emsMsgRequestor_create";
  _emsSession* s = nullptr;
  if (session == 0 || GetObject(session, kObjSession, &s, false, false) != EMS_OK) {
    _emsLocalErrorString_Write(kFn, "Invalid session.");
    return EMS_INVALID_SESSION;
  }
  // The mode is read while the session reference is held, and that reference is dropped before any
  // further call. Only the auto and dups-ok acknowledgement modes pass the check below.
  const int32_t mode = s->ackMode;
  _emsObjectId_ReleaseEx(s, false);
  if (mode != EMS_AUTO_ACKNOWLEDGE && mode != EMS_DUPS_OK_ACKNOWLEDGE) {
    _emsLocalErrorString_Write(kFn, "Invalid session acknowledgement mode.");
    return EMS_INVALID_SESSION;
  }
  auto* r = new (std::nothrow) _emsMsgRequestor();
  if (r == nullptr) return EMS_NO_MEMORY;
  r->session = session;
  r->sendDest = destination;
  emsDestinationType type = EMS_UNKNOWN;
  ems_status st = emsSession_CreateProducer(session, &r->producer, destination);
  if (st == EMS_OK) st = emsDestination_GetType(destination, &type);
  if (st == EMS_OK) {
    // A topic destination gets a temporary topic for replies. Every other type gets a temporary
    // queue.
    st = type == EMS_TOPIC ? emsSession_CreateTemporaryTopic(session, &r->receiveDest)
                           : emsSession_CreateTemporaryQueue(session, &r->receiveDest);
  }
  // The consumer is created into a local because the field is atomic. On failure the field holds
  // 0.
  emsMsgConsumer consumer = 0;
  if (st == EMS_OK) st = emsSession_CreateConsumer(session, &consumer, r->receiveDest, nullptr, EMS_FALSE);
  r->consumer = consumer;
  uint32_t id = 0;
  // The requestor gets a handle only after its producer, reply destination and consumer all exist.
  // Any failure up to and including this step frees the partly built record and leaves *out
  // unwritten.
  if (st == EMS_OK) st = _emsObjectId_Set(r, &id);
  if (st != EMS_OK) {
    _emsLocalErrorString_Write(kFn, "%s", emsStatus_GetText(st));
    r->Free();  // releases what was built
    return st;
  }
  *out = id;
  return EMS_OK;
}

// The requestor lookup of request and close.
ems_status LookUp(const char* function, emsMsgRequestor requestor, bool remove, _emsMsgRequestor** out) {
  if (requestor == 0) {
    _emsLocalErrorString_Write(function, "Null requestor");
    return EMS_INVALID_ARG;
  }
  // Close passes remove=true and Request passes false. On success *out holds a record reference
  // that each caller releases with _emsObjectId_ReleaseEx.
  if (GetObject(requestor, kObjRequestor, out, false, remove) != EMS_OK) {
    _emsLocalErrorString_Write(function, "Invalid requestor");
    return EMS_INVALID_ARG;
  }
  return EMS_OK;
}

}  // namespace

extern "C" {

ems_status emsMsgRequestor_Create(emsSession session, emsMsgRequestor* requestor, emsDestination destination) {
  _emsLocalErrorStorage_Clear();
  if (requestor == nullptr) {
    _emsLocalErrorString_Write("emsMsgRequestor_Create", "Invalid arg");
    return EMS_INVALID_ARG;
  }
  ems_status st = CreateRequestor(session, destination, requestor);
  if (st != EMS_OK) _emsLocalErrorString_Write("emsMsgRequestor_Create", nullptr);
  return st;
}

ems_status emsMsgRequestor_Request(emsMsgRequestor requestor, emsMsg request, emsMsg* reply) {
  static const char* kFn = "_emsMsgRequestor_request";
  _emsLocalErrorStorage_Clear();
  // The output is cleared before validation, so a caller that passed an output slot sees null on
  // every failure path.
  if (reply != nullptr) *reply = nullptr;
  _emsMsgRequestor* r = nullptr;
  if (requestor == 0 || request == nullptr || reply == nullptr) {
    _emsLocalErrorString_Write(kFn, requestor == 0 ? "Null requestor" : "Invalid arg.");
    return EMS_INVALID_ARG;
  }
  if (ems_status st = LookUp(kFn, requestor, false, &r); st != EMS_OK) return st;
  // The reply-to names the requestor's own temporary destination, which is where its consumer
  // listens.
  ems_status st = emsMsg_SetReplyTo(request, r->receiveDest);
  if (st == EMS_OK) {
    st = emsMsgProducer_SendToDestinationEx(r->producer, r->sendDest, request, EMS_PERSISTENT, 4, 0);
  }
  // Waits on the reply consumer. The reference taken by LookUp is held until after the wait, so
  // the record stays alive while the wait lasts.
  if (st == EMS_OK) st = emsMsgConsumer_Receive(r->consumer.load(), reply);
  _emsObjectId_ReleaseEx(r, false);
  if (st != EMS_OK) _emsLocalErrorString_Write("emsMsgRequestor_Request", nullptr);
  return st;
}

ems_status emsMsgRequestor_Close(emsMsgRequestor requestor) {
  _emsLocalErrorStorage_Clear();
  _emsMsgRequestor* r = nullptr;
  if (ems_status st = LookUp("emsMsgRequestor_Close", requestor, true, &r); st != EMS_OK) return st;
  // Closing the consumer now wakes a request that still waits for its reply (it returns
  // EMS_INTR); the rest goes with the record's last reference.
  if (emsMsgConsumer consumer = r->consumer.exchange(0); consumer != 0) emsMsgConsumer_Close(consumer);
  // Drops the reference that LookUp took.
  _emsObjectId_ReleaseEx(r, false);
  return EMS_OK;
}

}  // extern "C"
