// Temporary destinations: created by a session, deleted through its connection.
#include <atomic>
#include <string>

#include "conn/props.h"
#include "consumer/consumer.h"
#include "core/error.h"
#include "core/library.h"
#include "trace/trace.h"

namespace ems {
namespace {

// A process-wide counter shared by every session. Names use the value after the increment, so the
// first name ends in 1.
std::atomic<int64_t> g_temp_dest_seq{0};

// Any type other than EMS_QUEUE is reported as a topic.
const char* KindText(int32_t type) { return type == EMS_QUEUE ? "Queue" : "Topic"; }

// Request 35, sent without waiting. Refused while consumers use the destination. The connection's
// lock is not held for the send: a server switch holds the link's send lock and then takes it.
ems_status DestroyTempDest(_emsConnection* conn, _emsDestination* d) {
  static const char* kFn = "_emsConnection_destroyTempDest";
  {
    // The connection lock is taken before the destination lock. Both are released at the end of
    // this block, before the request is built.
    std::lock_guard<_emsMutex> g(conn->connLock);
    if (conn->closed) return EMS_OK;  // the connection's close has let its destinations go
    std::lock_guard<_emsMutex> dg(d->lock);
    // While any consumer is still attached, the delete is refused and nothing is changed.
    if (d->refcount > 0) {
      _emsLocalErrorString_Write(kFn, "Attempt to delete temporary destination which has receivers");
      return EMS_ILLEGAL_STATE;
    }
  }
  emsMsgRecord* req = nullptr;
  ems_status st = _emsMsg_createWithTypeRidPriority(&req, kFrameTmpDestDestroy, _ems_GetResponseID(), 9);
  if (st == EMS_OK) st = ReqSetLong(req, "sessid", d->sessid);
  if (st == EMS_OK) st = ReqSetLong(req, "conid", conn->connid);
  // Only the first 255 characters of the address go into the request.
  if (st == EMS_OK) st = ReqSetString(req, "dest", std::string(d->address).substr(0, 255).c_str());
  if (st == EMS_OK) st = ReqSetInt(req, "dtype", d->destType);
  // With no link nothing is sent, st stays EMS_OK, and the destination is still removed locally
  // below.
  if (st == EMS_OK && conn->link != nullptr) st = _emsClientLink_sendEx(conn->link, req, nullptr, 4, 2, true);
  // The request is released on every path, whether or not the send succeeded.
  _emsMsg_release(req);
  if (st != EMS_OK) {
    _emsLocalErrorString_Write(kFn, "%s", emsStatus_GetText(st));
    return st;
  }
  if (int target = conn->traceTarget.load(); target != 0) {
    _emsClientTrace(target, "Delete Temporary%s conn=%lld dest=%s", KindText(d->destType),
                    static_cast<long long>(conn->connid), d->address);
  }
  // This is reached only after a successful send, or when there is no link. On a send failure the
  // connection keeps the destination.
  _emsConnection_removeTempDest(conn, d);
  return EMS_OK;
}

ems_status CreateTemporary(const char* function, emsSession session, emsDestination* out, int32_t type) {
  _emsLocalErrorStorage_Clear();
  // The order of these checks decides which error a caller sees: a zero session is reported before
  // a null output.
  if (session == 0) {
    _emsLocalErrorString_Write(function, "Invalid arg.");
    return EMS_INVALID_ARG;
  }
  if (out == nullptr) {
    _emsLocalErrorString_Write(function, "Invalid destination.");
    return EMS_INVALID_DESTINATION;
  }
  _emsSession* s = nullptr;
  if (GetObject(session, kObjSession, &s, true, false) != EMS_OK) {
    _emsLocalErrorString_Write(function, "Invalid session.");
    return EMS_INVALID_ARG;
  }
  ems_status st = _emsSession_createTempDest(s, out, type);
  _emsObjectId_ReleaseEx(s, true);
  if (st != EMS_OK) _emsLocalErrorString_Write(function, nullptr);
  return st;
}

}  // namespace

ems_status _emsSession_createTempDest(_emsSession* s, emsDestination* out, int32_t type) {
  static const char* kFn = "_emsSession_createTempDest";
  if (s == nullptr || out == nullptr) {
    _emsLocalErrorString_Write(kFn, "Invalid arg.");
    return EMS_INVALID_ARG;
  }
  // The session lock is held through the whole creation, including the send to the server.
  std::lock_guard<_emsMutex> g(s->sessionLock);
  if (s->closed) {
    _emsLocalErrorString_Write(kFn, "Session is closed.");
    return EMS_ILLEGAL_STATE;
  }
  if (type != EMS_QUEUE && type != EMS_TOPIC) {
    _emsLocalErrorString_Write(kFn, "Invalid Session");
    return EMS_EXCEPTION;
  }
  _emsConnection* conn = s->_connection;
  // Example: uniqueid "S1" with the counter at 6 gives "$TMP$.S1.7".
  const std::string name = "$TMP$." + s->uniqueid + "." + std::to_string(g_temp_dest_seq.fetch_add(1) + 1);
  emsDestination handle = 0;
  ems_status st = _emsTempDestination_create(&handle, conn, s->sessid, type, name.c_str());
  // The server is sent a create request for the new name only when the connection has
  // compliantTempDests set.
  if (st == EMS_OK && conn->compliantTempDests) {
    emsMsgRecord* req = nullptr;
    st = _emsMsg_createWithTypeRidPriority(&req, kFrameTmpDestCreate, 0, 4);
    if (st == EMS_OK) st = ReqSetString(req, "dest", name.c_str());
    if (st == EMS_OK) st = ReqSetInt(req, "dtype", type);
    if (st == EMS_OK) st = ReqSetLong(req, "sessid", s->sessid);
    if (st == EMS_OK) st = ReqSetLong(req, "conid", conn->connid);
    if (st == EMS_OK) {
      // Without a link the announcement fails with EMS_SERVER_NOT_CONNECTED.
      st = conn->link != nullptr ? _emsClientLink_sendEx(conn->link, req, nullptr, 4, 2, true)
                                 : EMS_SERVER_NOT_CONNECTED;
    }
    _emsMsg_release(req);
    // A failed announcement destroys the local handle, so no handle is returned for a destination
    // that was not announced.
    if (st != EMS_OK) emsDestination_Destroy(handle);
  }
  if (st != EMS_OK) {
    _emsLocalErrorString_Write(kFn, "%s", emsStatus_GetText(st));
    return st;
  }
  if (conn->newTempDests) {
    // Kept by the connection, so that a switch to another server announces it there.
    _emsDestination* d = nullptr;
    // GetObject gives a reference that is dropped right after the connection records d. If the
    // lookup fails, the handle is still returned but the connection does not track it.
    if (GetObject(handle, kObjDestination, &d, false, false) == EMS_OK) {
      _emsConnection_addTempDest(conn, d);
      _emsDestination_Release(d);
    }
  }
  if (int target = conn->traceTarget.load(); target != 0) {
    _emsClientTrace(target, "Create Temporary%s conn=%lld dest=%s", KindText(type),
                    static_cast<long long>(conn->connid), name.c_str());
  }
  *out = handle;
  return EMS_OK;
}

}  // namespace ems

using namespace ems;

extern "C" {

ems_status emsSession_CreateTemporaryQueue(emsSession session, emsTemporaryQueue* queue) {
  return CreateTemporary("emsSession_CreateTemporaryQueue", session, queue, EMS_QUEUE);
}

ems_status emsSession_CreateTemporaryTopic(emsSession session, emsTemporaryTopic* topic) {
  return CreateTemporary("emsSession_CreateTemporaryTopic", session, topic, EMS_TOPIC);
}

ems_status emsTempDestination_delete(emsDestination destination) {
  static const char* kFn = "emsTempDestination_delete";
  _emsLocalErrorStorage_Clear();
  _emsDestination* d = nullptr;
  if (GetObject(destination, kObjDestination, &d, true, false) != EMS_OK) {
    _emsLocalErrorString_Write(kFn, "Invalid Destination");
    return EMS_INVALID_DESTINATION;
  }
  // Only destinations marked temporary may be deleted here.
  if (!d->isTemporary) {
    _emsObjectId_ReleaseEx(d, true);
    _emsLocalErrorString_Write("_emsConnection_destroyTempDest", "not a temporary destination.");
    return EMS_INVALID_DESTINATION;
  }
  ems_status st = EMS_OK;
  // An already closed destination, or one without a connection, skips the server request and goes
  // straight to being marked closed.
  if (!d->closed && d->connection != nullptr) st = DestroyTempDest(static_cast<_emsConnection*>(d->connection), d);
  if (st == EMS_OK) {
    // After closing, the second GetObject call, with remove set, takes the handle out of the table
    // and drops the reference it just got; the first reference is released below. On failure the
    // handle stays valid, so the delete can be tried again once the receivers are gone.
    d->closed = true;
    _emsDestination* same = nullptr;
    if (GetObject(destination, kObjDestination, &same, false, true) == EMS_OK) _emsDestination_Release(same);
  }
  _emsObjectId_ReleaseEx(d, true);
  if (st != EMS_OK) _emsLocalErrorString_Write(kFn, nullptr);
  return st;
}

}  // extern "C"
