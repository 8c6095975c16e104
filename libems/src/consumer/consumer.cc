// Creating and closing consumers, the connection's consumer table and dispatch of message frames,
// and the exported consumer operations.
#include "consumer/consumer.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "conn/mcast.h"
#include "conn/props.h"
#include "core/error.h"
#include "core/library.h"
#include "trace/trace.h"
#include "wire/byte_order.h"

namespace ems {
namespace {

// Tests presence only, whatever the property's type; it is used for the reply flags "newnopre" and
// "mc".
bool HasProperty(emsMsgRecord* m, const char* name) {
  _emsMsgPOF* pof = nullptr;
  return _emsMsg_findProperty(m, name, &pof) == EMS_OK && pof != nullptr;
}

// What the create request's reply handler needs, and what it built.
struct CreateClosure {
  // Not retained by the closure; the built consumer takes its own reference.
  _emsSession* session = nullptr;
  _emsDestination* destination = nullptr;
  bool noLocal = false;
  _emsMsgConsumer* built = nullptr;  // the creation reference stays with the registry
  // The handle from _emsObjectId_Set; it stays 0 until a consumer is built.
  uint32_t id = 0;
  // Set from the reply's "mc" flag. When it is set, CreateConsumer then registers the consumer
  // with the multicast daemon.
  bool multicast = false;
};

// Runs on the reader thread when the create reply arrives, before any message for the new
// consumer can be dispatched: builds and registers the consumer.
void OnCreateReply(void* reply_ptr, void* closure) {
  auto* reply = static_cast<emsMsgRecord*>(reply_ptr);
  auto* cl = static_cast<CreateClosure*>(closure);
  // A missing or non-OK reply, or one without "consid", builds nothing, and cl->built stays null.
  // CreateConsumer then reports the reply's status, or, for an OK reply without "consid", "Failed
  // to create consumer".
  if (reply == nullptr || reply->type != kFrameResponseOk) return;
  int64_t consid = 0;
  if (ReplyGetLong(reply, "consid", &consid) != EMS_OK) return;
  bool nopre = false, routed = false;
  ReplyGetBool(reply, "nopre", &nopre);
  ReplyGetBool(reply, "isrouted", &routed);
  // Once built, the consumer holds references to its session and destination. The session's
  // consumers list holds one reference, the connection's table another, and the creation reference
  // stays with the registry.
  auto* c = new (std::nothrow) _emsMsgConsumer();
  if (c == nullptr) return;
  _emsSession* s = cl->session;
  _emsObjectId_Retain(s);
  c->_session = s;
  _emsDestination_Retain(cl->destination);
  c->_destination = cl->destination;
  c->consid = consid;
  c->noLocal = cl->noLocal;
  c->routed = routed;
  c->isQueue = cl->destination->destType == EMS_QUEUE;
  // A queue consumer on "$sys.undelivered" is marked forUndelivered.
  c->forUndelivered = c->isQueue && std::strcmp(cl->destination->address, "$sys.undelivered") == 0;
  c->noPrefetch = nopre;
  c->newNoPrefetch = HasProperty(reply, "newnopre");
  uint32_t id = 0;
  if (_emsObjectId_Set(c, &id) != EMS_OK) {
    c->Free();
    return;
  }
  {
    std::lock_guard<_emsMutex> g(s->localLock);
    _emsObjectId_Retain(c);
    s->consumers.push_back(c);
  }
  // Entered in the connection's table under its consid, so message frames for it can be dispatched
  // as soon as this handler returns.
  _emsConnection_addConsumer(s->_connection, c);
  cl->built = c;
  cl->id = id;
  cl->multicast = HasProperty(reply, "mc");
}

// Drops a consumer's queued messages and flow counters.
void ClearConsumerMessages(_emsSession* s, _emsMsgConsumer* c) {
  // Takes localLock first, then consLock inside it.
  std::lock_guard<_emsMutex> g(s->localLock);
  c->msgQueue.Clear();
  std::lock_guard<_emsMutex> cg(c->consLock);
  c->fc[0] = c->fc[1] = _emsFlowCounter{};
}

void ReleaseTempDest(_emsMsgConsumer* c) {
  if (c->_destination != nullptr && c->_destination->isTemporary) _emsTempDestination_SubtractRefCount(c->_destination);
}

void TraceLostClose(_emsConnection* conn, int64_t sessid, int64_t consid) {
  _emsClientTrace(2,
                  "Close call for consumer consID=%lld on session sessID=%lld and connection connID=%lld may "
                  "not have reached the server. Call consumer close again or close the session to close the "
                  "consumer",
                  static_cast<long long>(consid), static_cast<long long>(sessid),
                  static_cast<long long>(conn->connid));
}

// Declared ahead because SendPendingClose registers it as the reply callback, and it in turn
// resends through SendCloseUnderNewId.
void OnCloseConsumerReply(void* reply, void* closure);

// Sends a pending consumer-close request (already in the session's map under its response id)
// without waiting; the reply comes to OnCloseConsumerReply. A refused send drops the entry.
void SendPendingClose(_emsSession* s, emsMsgRecord* req) {
  _emsConnection* conn = s->_connection;
  const int32_t rid = req->responseID;
  // Sent with a time-out of -1 and with the connection as the callback's closure. The map entry
  // keeps the request until its reply arrives.
  ems_status st = conn->link == nullptr ? EMS_SERVER_NOT_CONNECTED
                                        : _emsClientLink_sendRequestEx(conn->link, req, nullptr, rid, -1,
                                                                       OnCloseConsumerReply, conn, true, false,
                                                                       nullptr);
  if (st == EMS_OK) return;
  bool dropped = false;
  {
    std::lock_guard<_emsMutex> g(s->closeConsumerMapLock);
    auto it = s->closeConsumerMap.find(rid);
    // The entry is removed only if it still holds this request under this id, because the reply
    // handler may already have taken it. The map's reference is released only when this call
    // removed the entry.
    if (it != s->closeConsumerMap.end() && it->second == req) {
      s->closeConsumerMap.erase(it);
      dropped = true;
    }
  }
  int64_t consid = 0;
  // The consumer id is read back from the request's own properties, for the trace.
  ReplyGetLong(req, "consid", &consid);
  TraceLostClose(conn, s->sessid, consid);
  if (dropped) _emsMsg_release(req);
}

// Puts `req` into the session's map under a new response id and sends it.
void SendCloseUnderNewId(_emsSession* s, emsMsgRecord* req) {
  // Each send uses a fresh response id, and the map's reference moves to the new key.
  req->responseID = _ems_GetResponseID();
  {
    std::lock_guard<_emsMutex> g(s->closeConsumerMapLock);
    s->closeConsumerMap[req->responseID] = req;
  }
  SendPendingClose(s, req);
}

// The reply to a pending consumer-close request, on the reader thread: a type-10 reply ends it;
// any other reply sends the same request again. The connection's sessions are searched for it, so
// that nothing here touches a session that is gone.
void OnCloseConsumerReply(void* reply_ptr, void* closure) {
  auto* reply = static_cast<emsMsgRecord*>(reply_ptr);
  auto* conn = static_cast<_emsConnection*>(closure);
  if (reply == nullptr) return;
  _emsSession* owner = nullptr;
  emsMsgRecord* req = nullptr;
  {
    // Locks sessionsLock and then each session's closeConsumerMapLock. The owner is retained
    // before sessionsLock is let go and released at the end.
    std::lock_guard<_emsMutex> g(conn->sessionsLock);
    for (auto& [id, s] : conn->sessions) {
      std::lock_guard<_emsMutex> mg(s->closeConsumerMapLock);
      auto it = s->closeConsumerMap.find(reply->responseID);
      if (it == s->closeConsumerMap.end()) continue;
      req = it->second;
      s->closeConsumerMap.erase(it);
      owner = s;
      _emsObjectId_Retain(owner);
      break;
    }
  }
  if (req == nullptr) return;
  // A kFrameResponseOk reply, or an owner session already closed, ends the request and drops the
  // map's reference. Any other reply sends the request again under a new id, and the map keeps
  // that reference.
  if (reply->type == kFrameResponseOk || owner->closed) {
    _emsMsg_release(req);
  } else {
    SendCloseUnderNewId(owner, req);
  }
  _emsObjectId_ReleaseEx(owner, false);
}

// Request 22. With "dlist" (the server asked for compliant consumers and some of the consumer's
// messages are not acknowledged) it waits for the reply (at most the request time-out); otherwise it is sent without waiting and
// kept in the session's map until its reply.
void SendDestroyConsumer(_emsSession* s, _emsMsgConsumer* c, const std::vector<int64_t>& dlist) {
  _emsConnection* conn = s->_connection;
  const int32_t rid = _ems_GetResponseID();
  emsMsgRecord* req = nullptr;
  ems_status st = _emsMsg_createWithTypeRidPriority(&req, kFrameDestroyConsumer, rid, 9);
  if (st == EMS_OK) st = ReqSetLong(req, "sessid", s->sessid);
  if (st == EMS_OK) st = ReqSetLong(req, "consid", c->consid);
  if (st == EMS_OK && !dlist.empty()) {
    // Each id is written as 8 bytes by _ems_set_long, so three unacknowledged ids make a 24-byte
    // "dlist".
    std::vector<uint8_t> bytes(dlist.size() * 8);
    for (size_t i = 0; i < dlist.size(); ++i) _ems_set_long(bytes.data() + i * 8, static_cast<uint64_t>(dlist[i]));
    st = ReqSetBytes(req, "dlist", bytes.data(), static_cast<int32_t>(bytes.size()));
  }
  if (st == EMS_OK) st = ReqSetBytes(req, "ds", nullptr, 0);
  if (st == EMS_OK) {
    std::lock_guard<_emsMutex> g(s->sessionLock);
    // Nothing is sent when the session is closed or the link is missing or closed; the request is
    // then only released below.
    if (!s->closed && conn->link != nullptr && !_emsClientLink_isClosed(conn->link)) {
      if (!dlist.empty()) {
        emsMsgRecord* reply = nullptr;
        st = _emsClientLink_sendRequestEx(conn->link, req, nullptr, rid, conn->requestTimeout, nullptr, nullptr, true,
                                          true, &reply);
        _emsMsg_release(reply);
        if (st != EMS_OK) TraceLostClose(conn, s->sessid, c->consid);
      } else {
        // The extra reference belongs to the map entry. The release at the end drops the creation
        // reference on every path.
        _emsMsg_retain(req);
        {
          std::lock_guard<_emsMutex> mg(s->closeConsumerMapLock);
          s->closeConsumerMap[rid] = req;
        }
        SendPendingClose(s, req);
      }
    }
  }
  _emsMsg_release(req);
}

ems_status CreateConsumer(_emsSession* s, _emsDestination* d, const char* selector, bool no_local,
                          emsMsgConsumer* out) {
  static const char* kFn = "_emsSession_createConsumer";
  if (selector != nullptr && selector[0] != '\0') {
    // This client has no selector parser: a selector cannot be sent in its parsed form.
    _emsLocalErrorString_Write(kFn, "%s", emsStatus_GetText(EMS_INVALID_SELECTOR));
    return EMS_INVALID_SELECTOR;
  }
  _emsConnection* conn = s->_connection;
  const int32_t rid = _ems_GetResponseID();
  emsMsgRecord* req = nullptr;
  ems_status st = _emsMsg_createWithTypeRidPriority(&req, kFrameInitConsumer, rid, 9);
  if (st == EMS_OK) st = ReqSetString(req, "dest", d->address);
  if (st == EMS_OK) st = ReqSetByte(req, "dtype", d->destType == EMS_TOPIC ? 2 : 1);
  if (st == EMS_OK) st = ReqSetLong(req, "sessid", s->sessid);
  // "delay" is set only for links with protocolVersion 3 or later.
  if (st == EMS_OK && conn->link != nullptr && conn->link->protocolVersion.load() >= 3) {
    st = ReqSetBool(req, "delay", true);
  }
  if (st == EMS_OK && no_local) st = ReqSetBool(req, "nolocal", true);
  if (st != EMS_OK) {
    _emsMsg_release(req);
    return st;
  }
  CreateClosure cl;
  cl.session = s;
  cl.destination = d;
  cl.noLocal = no_local;
  emsMsgRecord* reply = nullptr;
  {
    // Under sessionLock, a closed session or a deleted temporary destination gives
    // EMS_ILLEGAL_STATE. A temporary destination the connection does not recognise, which is
    // checked only when newTempDests is set, gives EMS_INVALID_DESTINATION. Otherwise the request
    // goes out with OnCreateReply as its handler.
    std::lock_guard<_emsMutex> g(s->sessionLock);
    const char* refusal = nullptr;
    bool deleted = false;
    if (d->isTemporary) {
      // The destination's own lock is taken inside sessionLock.
      std::lock_guard<_emsMutex> dg(d->lock);
      deleted = d->closed;
    }
    ems_status refused = EMS_ILLEGAL_STATE;
    if (s->closed) {
      refusal = "Session is closed.";
    } else if (deleted) {
      refusal = "Deleted temporary destination.";
    } else if (d->isTemporary && conn->newTempDests && !_emsConnection_isValidTempDest(conn, d)) {
      refusal = "Not a valid temporary destination";
      refused = EMS_INVALID_DESTINATION;
    }
    if (refusal != nullptr) {
      _emsMsg_release(req);
      _emsLocalErrorString_Write(kFn, "%s", refusal);
      return refused;
    }
    st = conn->link == nullptr ? EMS_SERVER_NOT_CONNECTED
                               : _emsClientLink_sendRequestEx(conn->link, req, nullptr, rid, conn->requestTimeout,
                                                              OnCreateReply, &cl, true, true, &reply);
  }
  _emsMsg_release(req);
  st = RequestOutcome(st, reply, kFn);
  _emsMsgConsumer* c = cl.built;
  // Drops the creation reference that the registry holds for cl.id (see CreateClosure::built),
  // through a lookup with its last flag set.
  auto unregister = [&] {
    _emsMsgConsumer* same = nullptr;
    if (GetObject(cl.id, kObjConsumer, &same, false, true) == EMS_OK) _emsObjectId_ReleaseEx(same, false);
  };
  // The server feeds a multicast consumer through the multicast daemon: set it up there.
  if (st == EMS_OK && c != nullptr && cl.multicast) st = _emsSession_setUpMulticastConsumer(s, c, reply, kFn);
  _emsMsg_release(reply);
  // If the request or the multicast setup failed, a consumer already built by OnCreateReply is
  // closed, which also sends a destroy request, and is then unregistered.
  if (st != EMS_OK) {
    if (c != nullptr) {
      _emsMsgConsumer_close(c);
      unregister();
    }
    return st;
  }
  // An OK outcome with no consumer means the reply lacked "consid" or building the consumer
  // failed.
  if (c == nullptr) {
    _emsLocalErrorString_Write(kFn, "Failed to create consumer.");
    return EMS_EXCEPTION;
  }
  // An address containing '>' or '*' marks a wildcard consumer: "a.>" is one, "a.b" is not.
  c->isWildcard = std::strpbrk(d->address, ">*") != nullptr;
  if (d->isTemporary) _emsTempDestination_addRefCount(d);
  if (int target = conn->traceTarget.load(); target != 0) {
    _emsClientTrace(target, "%sSession Create %s conn=%lld sess=%lld cons=%lld dest=%s type=%s msgsel=[%s] nolocal=%s",
                    "", "Consumer", static_cast<long long>(conn->connid), static_cast<long long>(s->sessid),
                    static_cast<long long>(c->consid), d->address, c->isQueue ? "Queue" : "Topic", "{not set}",
                    no_local ? "true" : "false");
  }
  *out = cl.id;
  return EMS_OK;
}

// The receive operations' frame: the handle is looked up without holding the object's lock.
ems_status Receive(const char* function, const char* name_suffix, emsMsgConsumer consumer, emsMsg* message,
                   int64_t timeout, bool timed) {
  _emsLocalErrorStorage_Clear();
  if (message != nullptr) *message = nullptr;
  _emsMsgConsumer* c = nullptr;
  // *message was set to null above, so every failure leaves the caller holding null.
  if (message == nullptr || GetObject(consumer, kObjConsumer, &c, false, false) != EMS_OK) {
    _emsLocalErrorString_Write(function, "Invalid argument");
    return EMS_INVALID_ARG;
  }
  // Checked after the lookup, so the lookup's reference is released first.
  if (timeout < 0) {
    _emsObjectId_ReleaseEx(c, false);
    _emsLocalErrorString_Write(function, "Negative timeout.");
    return EMS_INVALID_ARG;
  }
  _emsSession* s = c->_session;
  _emsConnection* conn = s->_connection;
  // Copied before the receive so that both trace lines show the same values.
  const auto cid = static_cast<long long>(conn->connid);
  const auto sid = static_cast<long long>(s->sessid);
  const auto kid = static_cast<long long>(c->consid);
  const auto t = static_cast<long long>(timeout);
  if (int target = conn->traceTarget.load(); target != 0) {
    if (timed) {
      _emsClientTrace(target, "before ReceiveTimeout conn=%lld sess=%lld cons=%lld timeout=%lld", cid, sid, kid, t);
    } else {
      _emsClientTrace(target, "before Receive%s conn=%lld sess=%lld cons=%lld", name_suffix, cid, sid, kid);
    }
  }
  emsMsgRecord* m = nullptr;
  // A timed call passes its timeout; an untimed call passes 0.
  ems_status st = _emsMsgConsumer_receiveInternal(c, timeout, &m);
  if (int target = conn->traceTarget.load(); target != 0) {
    if (m != nullptr) {
      const auto seq = static_cast<unsigned long long>(m->sequenceID);
      const char* id = m->JMSMessageID != nullptr ? m->JMSMessageID : "{not set}";
      if (timed) {
        _emsClientTrace(target, "after ReceiveTimeout conn=%lld sess=%lld cons=%lld timeout=%lld seqid=%llu msgid=%s",
                        cid, sid, kid, t, seq, id);
      } else {
        _emsClientTrace(target, "after Receive%s conn=%lld sess=%lld cons=%lld seqid=%llu msgid=%s", name_suffix, cid,
                        sid, kid, seq, id);
      }
    } else if (timed) {
      _emsClientTrace(target, "after ReceiveTimeout conn=%lld sess=%lld cons=%lld timeout=%lld no msg received", cid,
                      sid, kid, t);
    } else {
      _emsClientTrace(target, "after Receive%s conn=%lld sess=%lld cons=%lld no msg received", name_suffix, cid, sid,
                      kid);
    }
  }
  _emsObjectId_ReleaseEx(c, false);
  if (st == EMS_OK) {
    *message = m;
  } else if (st != EMS_TIMEOUT) {
    _emsLocalErrorString_Write(function, nullptr);
  }
  return st;
}

}  // namespace

_emsMsgConsumer::~_emsMsgConsumer() {
  msgQueue.Clear();
  _emsDestination_Release(_destination);
  if (_session != nullptr) _emsObjectId_ReleaseEx(_session, false);
}

void _emsConnection_addConsumer(_emsConnection* conn, _emsMsgConsumer* c) {
  std::lock_guard<_emsMutex> g(conn->consumersLock);
  _emsObjectId_Retain(c);
  // The table holds its own reference. A second consumer with the same consid replaces the older
  // entry, whose reference is then released.
  auto [it, inserted] = conn->consumers.emplace(c->consid, c);
  if (!inserted) {
    _emsObjectId_ReleaseEx(it->second, false);
    it->second = c;
  }
}

void _emsConnection_removeConsumer(_emsConnection* conn, _emsMsgConsumer* c) {
  _emsMsgConsumer* removed = nullptr;
  {
    std::lock_guard<_emsMutex> g(conn->consumersLock);
    auto it = conn->consumers.find(c->consid);
    // Only this consumer's own entry is erased, so a newer consumer under the same consid stays.
    // The reference is released outside the lock.
    if (it != conn->consumers.end() && it->second == c) {
      removed = c;
      conn->consumers.erase(it);
    }
  }
  if (removed != nullptr) _emsObjectId_ReleaseEx(removed, false);
}

// Parses the frame twice: once as a message, and once to find the ids of the consumers it is for.
// It then posts the message to each of those consumers.
ems_status _emsConnection_dispatchMessage(_emsConnection* conn, const uint8_t* frame, uint32_t length,
                                          int32_t link_type) {
  emsMsgRecord* m = nullptr;
  ems_status st = _emsMsg_CreateFromBytes(&m, frame, length);
  if (st != EMS_OK) return st;
  m->linkType = static_cast<uint8_t>(link_type);
  // Find the consumer-id section: frame header, type, response id, then tagged sections.
  std::vector<int64_t> ids;
  _emsStream* p = _emsStream_createParser(frame, length);
  if (p == nullptr) {
    _emsMsg_release(m);
    return EMS_NO_MEMORY;
  }
  // Skips the frame header, the type byte and the 4-byte response id.
  p->pos = kEmsFrameHeaderSize + 5;
  int64_t consumers_at = -1;
  while (st == EMS_OK && _emsStream_remaining(p) > 0) {
    uint8_t tag = 0;
    st = _emsStream_readUnsignedByte(p, &tag);
    if (st != EMS_OK) break;
    int64_t skip = 0;
    // Header sections have a 2-byte length, and properties and body a 4-byte one. The consumers
    // section has a 2-byte length, and its position is remembered. The sequence section is a
    // single varlong. Any other tag has a varlong length, which is checked against the bytes
    // remaining before it is skipped.
    switch (tag) {
      case kSectionHeader: st = _emsStream_skipLength(p, 2); break;
      case kSectionProperties:
      case kSectionBody: st = _emsStream_skipLength(p, 4); break;
      case kSectionConsumers:
        consumers_at = p->pos;
        st = _emsStream_skipLength(p, 2);
        break;
      case kSectionSequence: st = _emsStream_readVarLong(p, &skip); break;
      default:
        st = _emsStream_readVarLong(p, &skip);
        if (st == EMS_OK && skip > 0) {
          if (static_cast<uint64_t>(skip) > _emsStream_remaining(p)) {
            st = EMS_EXCEPTION;
          } else {
            p->pos += static_cast<uint32_t>(skip);
          }
        }
        break;
    }
  }
  if (st == EMS_OK && consumers_at >= 0) {
    // The count and the ids lie inside the section (whose length the walk above checked against
    // the frame): a count that reaches past it would take ids from the next section.
    p->pos = static_cast<uint32_t>(consumers_at);
    uint16_t section_length = 0;
    int64_t count = 0;
    st = _emsStream_readUnsignedShort(p, &section_length);
    // For example, a section_length of 10 read with the position at 40 gives a section_end of 50.
    // The count and each id must end at or before that point.
    const uint32_t section_end = p->pos + section_length;
    auto inside = [&] { return p->pos <= section_end; };
    if (st == EMS_OK) st = _emsStream_readVarLong(p, &count);
    if (st == EMS_OK && (!inside() || count < 0)) st = EMS_EXCEPTION;
    for (int64_t i = 0; st == EMS_OK && i < count; ++i) {
      int64_t id = 0;
      st = _emsStream_readVarLong(p, &id);
      if (st == EMS_OK && !inside()) st = EMS_EXCEPTION;
      if (st == EMS_OK) ids.push_back(id);
    }
  }
  _emsStream_destroy(p);
  if (st != EMS_OK) {
    _emsMsg_release(m);
    // A frame that ends too early is reported as EMS_EXCEPTION rather than as an end-of-stream
    // status.
    return st == EMS_MSG_EOF || st == EMS_EOF ? EMS_EXCEPTION : st;
  }
  if (int target = conn->traceTarget.load(); target != 0) {
    _emsClientTrace(target, "received msg from daemon conn=%lld seqid=%llu msgid=%s",
                    static_cast<long long>(conn->connid), static_cast<unsigned long long>(m->sequenceID),
                    m->JMSMessageID != nullptr ? m->JMSMessageID : "{not set}");
  }
  for (size_t i = 0; i < ids.size(); ++i) {
    _emsMsgConsumer* c = nullptr;
    {
      std::lock_guard<_emsMutex> g(conn->consumersLock);
      auto it = conn->consumers.find(ids[i]);
      // Ids with no consumer, or with a closed one, are skipped. Each consumer found is retained
      // until its message is posted.
      if (it != conn->consumers.end() && !it->second->closed) {
        c = it->second;
        _emsObjectId_Retain(c);
      }
    }
    if (c == nullptr) continue;
    emsMsgRecord* delivered = m;
    // With ids {5, 7}, consumer 5 gets a copy and consumer 7 gets m itself. If a copy fails, that
    // consumer gets nothing.
    if (i + 1 < ids.size()) {
      // Every consumer but the last gets a copy of its own.
      if (emsMsg_CreateCopy(m, &delivered) != EMS_OK) delivered = nullptr;
      if (delivered != nullptr) {
        // The sequence id, response id and link type are set on the copy from the original.
        delivered->sequenceID = m->sequenceID;
        delivered->responseID = m->responseID;
        delivered->linkType = m->linkType;
      }
    }
    if (delivered != nullptr) {
      _emsSession_postMessage(c->_session, c, delivered, true);
      if (delivered != m) _emsMsg_release(delivered);
    }
    _emsObjectId_ReleaseEx(c, false);
  }
  // Returns EMS_OK even when none of the listed consumers was found.
  _emsMsg_release(m);
  return EMS_OK;
}

void _emsSession_resendPendingCloseConsumerRequests(_emsSession* s) {
  std::unordered_map<int32_t, emsMsgRecord*> pending;
  {
    std::lock_guard<_emsMutex> g(s->closeConsumerMapLock);
    // Swapped out so that the lock is not held while sending. Each resend puts its request back
    // under a new id and carries the map's reference with it.
    pending.swap(s->closeConsumerMap);
  }
  for (auto& [rid, req] : pending) SendCloseUnderNewId(s, req);
}

void _emsSession_dropPendingCloseConsumerRequests(_emsSession* s) {
  std::unordered_map<int32_t, emsMsgRecord*> pending;
  {
    std::lock_guard<_emsMutex> g(s->closeConsumerMapLock);
    pending.swap(s->closeConsumerMap);
  }
  _emsClientLink* link = s->_connection->link;
  for (auto& [rid, req] : pending) {
    // Each response id is removed from the link before the map's reference to its request is
    // released.
    _emsClientLink_removeResponse(link, rid);
    _emsMsg_release(req);
  }
}

// Closes every consumer of the session locally, without sending anything to the server. Each
// consumer is marked closed, removed from the connection's table and emptied, and then the list's
// reference is released.
void _emsSession_dropConsumers(_emsSession* s) {
  std::vector<_emsMsgConsumer*> all;
  {
    std::lock_guard<_emsMutex> g(s->localLock);
    all.swap(s->consumers);
  }
  for (_emsMsgConsumer* c : all) {
    bool was_open = false;
    {
      std::lock_guard<_emsMutex> g(c->consLock);
      was_open = !c->closed.exchange(true);
    }
    _emsConnection_removeConsumer(s->_connection, c);
    ClearConsumerMessages(s, c);
    // Only a consumer that this call closed gives up its temporary destination count.
    if (was_open) ReleaseTempDest(c);
    _emsMsgConsumer_releaseMulticast(c);
    _emsObjectId_ReleaseEx(c, false);
  }
  std::lock_guard<_emsMutex> g(s->deliveredLock);
  // The whole delivered list is cleared, whichever consumer its entries belonged to.
  s->deliveredList.clear();
}

ems_status _emsMsgConsumer_close(_emsMsgConsumer* c) {
  _emsSession* s = c->_session;
  _emsConnection* conn = s->_connection;
  if (int target = conn->traceTarget.load(); target != 0) {
    _emsClientTrace(target, "Consumer Close conn=%lld sess=%lld cons=%lld", static_cast<long long>(conn->connid),
                    static_cast<long long>(s->sessid), static_cast<long long>(c->consid));
  }
  {
    std::lock_guard<_emsMutex> g(c->consLock);
    // A consumer already closed returns EMS_OK with no request. A consumer of a closed session is
    // left to _emsSession_dropConsumers.
    if (c->closed || s->closed) return EMS_OK;
    c->closed = true;
  }
  // Wake the receiver waiting on this consumer; it finds the consumer closed.
  s->dispatchLock.Lock();
  s->dispatchLock.NotifyAll();
  s->dispatchLock.Unlock();
  // Removed from the connection's table before the destroy request is sent, so dispatch stops
  // posting to this consumer.
  _emsConnection_removeConsumer(conn, c);
  bool listed = false;
  {
    std::lock_guard<_emsMutex> g(s->localLock);
    auto it = std::find(s->consumers.begin(), s->consumers.end(), c);
    if (it != s->consumers.end()) {
      s->consumers.erase(it);
      listed = true;
    }
  }
  // The consumer's delivered, unacknowledged messages: a server that asked for compliant
  // consumers gets their sequence ids (and the session still acknowledges them); otherwise they
  // are forgotten.
  std::vector<int64_t> dlist;
  {
    std::lock_guard<_emsMutex> g(s->deliveredLock);
    auto& list = s->deliveredList;
    if (conn->compliantConsumers) {
      for (const _emsMsgId& id : list) {
        if (id.consumerID == c->consid) dlist.push_back(id.sequenceID);
      }
    } else {
      list.erase(std::remove_if(list.begin(), list.end(),
                                [&](const _emsMsgId& id) { return id.consumerID == c->consid; }),
                 list.end());
    }
  }
  // After the lists, the steps run in this order: temporary destination count, destroy request,
  // multicast destroy to the daemon for a multicast consumer, multicast release, queue clear, and
  // finally the list's reference.
  ReleaseTempDest(c);
  SendDestroyConsumer(s, c, dlist);
  if (c->isMulticast) _emsSession_sendToMulticastDaemon(s, c, kFrameMdConsumerDestroy, 0);
  _emsMsgConsumer_releaseMulticast(c);
  ClearConsumerMessages(s, c);
  // Released only if the consumer was still listed, because a session close may have swapped the
  // list out first.
  if (listed) _emsObjectId_ReleaseEx(c, false);
  return EMS_OK;
}

}  // namespace ems

using namespace ems;

extern "C" {

ems_status emsSession_CreateConsumer(emsSession session, emsMsgConsumer* consumer, emsDestination destination,
                                     const char* selector, ems_bool no_local) {
  static const char* kFn = "_emsSession_CreateConsumerEx";
  _emsLocalErrorStorage_Clear();
  // Checks run in this order: destination handle 0, null output, session, then destination. Each
  // lookup's reference is released before returning.
  if (destination == 0) {
    _emsLocalErrorString_Write(kFn, "Destination is null.");
    return EMS_INVALID_DESTINATION;
  }
  if (consumer == nullptr) {
    _emsLocalErrorString_Write(kFn, "Invalid consumer.");
    return EMS_INVALID_ARG;
  }
  _emsSession* s = nullptr;
  if (GetObject(session, kObjSession, &s, true, false) != EMS_OK) {
    _emsLocalErrorString_Write(kFn, "Invalid session.");
    return EMS_INVALID_ARG;
  }
  _emsDestination* d = nullptr;
  if (GetObject(destination, kObjDestination, &d, false, false) != EMS_OK) {
    _emsObjectId_ReleaseEx(s, true);
    _emsLocalErrorString_Write(kFn, "Invalid destination.");
    return EMS_INVALID_DESTINATION;
  }
  ems_status st = CreateConsumer(s, d, selector, no_local != 0, consumer);
  _emsDestination_Release(d);
  _emsObjectId_ReleaseEx(s, true);
  // Any failure is recorded again under kFn with the status's text.
  if (st != EMS_OK) _emsLocalErrorString_Write(kFn, "%s", emsStatus_GetText(st));
  return st;
}

ems_status emsMsgConsumer_ReceiveTimeout(emsMsgConsumer consumer, emsMsg* message, ems_long timeout) {
  return Receive("emsMsgConsumer_ReceiveTimeout", "", consumer, message, timeout, true);
}

// Passes a timeout of 0 and traces without a timeout.
ems_status emsMsgConsumer_Receive(emsMsgConsumer consumer, emsMsg* message) {
  return Receive("emsMsgConsumer_Receive", "", consumer, message, 0, false);
}

ems_status emsMsgConsumer_Close(emsMsgConsumer consumer) {
  _emsLocalErrorStorage_Clear();
  _emsMsgConsumer* c = nullptr;
  if (GetObject(consumer, kObjConsumer, &c, true, true) != EMS_OK) {
    _emsLocalErrorString_Write("emsMsgConsumer_Close", "Invalid argument");
    return EMS_INVALID_ARG;
  }
  // _emsMsgConsumer_close returns EMS_OK on every path, so closing a resolved handle always gives
  // EMS_OK.
  ems_status st = _emsMsgConsumer_close(c);
  _emsObjectId_ReleaseEx(c, true);
  return st;
}

}  // extern "C"
