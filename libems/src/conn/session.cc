/*
 * Sends messages through sessions and producers, closes sessions, and creates, configures and
 * closes producers behind the exported C functions. Exported calls resolve a handle,
 * ProducerPublish fills the message's headers, and _emsSession_publish serializes the message into
 * the session's reusable send stream under sessionLock and sends it, with or without waiting for a
 * reply. Sessions and producers share their closed flags, the session's producer list under
 * localLock, and the connection's link. Closing sets the closed flag before anything else, so
 * later publishes and producer creations on that session are refused.
 */
#include <cstdlib>
#include <cstring>

#include "conn/connection.h"
#include "conn/props.h"
#include "core/error.h"
#include "core/frame.h"
#include "core/library.h"
#include "sys/clock.h"
#include "trace/trace.h"

namespace ems {
namespace {

// Initial capacity of the send stream, which is created lazily.
constexpr uint32_t kSessionStreamSize = 256;
// After a message longer than this many bytes, the stream is destroyed, so the next publish starts
// again from kSessionStreamSize.
constexpr uint32_t kSessionStreamLimit = 65536;

void SetMessageId(emsMsgRecord* m, const std::string& id) {
  // The old id is freed only when kWireMessageId is clear. The flag is then cleared because the
  // new id is a strdup copy, which is null if allocation fails.
  if (!(m->headersWireFlags & kWireMessageId)) std::free(m->JMSMessageID);
  m->headersWireFlags &= static_cast<uint8_t>(~kWireMessageId);
  m->JMSMessageID = strdup(id.c_str());
}

}  // namespace

_emsSession::~_emsSession() {
  // Each request still pending in closeConsumerMap holds a reference, and only this loop drops it.
  for (auto& [rid, req] : closeConsumerMap) _emsMsg_release(req);
  _emsStream_destroy(sendStream);
  if (_connection != nullptr) _emsObjectId_ReleaseEx(_connection, false);
}

_emsMsgProducer::~_emsMsgProducer() {
  _emsDestination_Release(_destination);
  if (_session != nullptr) _emsObjectId_ReleaseEx(_session, false);
}

// Persistent messages always wait for the reply and reliable ones never do. For other modes, the
// producer's npsend_mode, when non-zero, overrides the connection's: 1 waits, 2 does not, 3 waits
// only for a "$TMP$." destination, 5 waits on a secure connection or a temporary destination, and
// any other value follows conn->secure. Example: producer mode 0, connection mode 3 and
// destination "$TMP$.x" give a wait.
bool _emsSession_shouldWait(_emsSession* session, _emsMsgProducer* producer, emsMsgRecord* message) {
  switch (message->JMSDeliveryMode) {
    case EMS_PERSISTENT: return true;
    case EMS_RELIABLE: return false;
    default: break;
  }
  _emsConnection* conn = session->_connection;
  int32_t mode = producer != nullptr && producer->npsend_mode != 0 ? producer->npsend_mode : conn->npsend_mode;
  auto temporary = [&] {
    return message->JMSDestination != nullptr && message->JMSDestination->address != nullptr &&
           std::strncmp(message->JMSDestination->address, "$TMP$.", 6) == 0;
  };
  switch (mode) {
    case 1: return true;
    case 2: return false;
    case 3: return temporary();
    case 5: return conn->secure || temporary();
    default: return conn->secure;
  }
}

// Sends the message with this session's id and a response id, then restores the fields it changed,
// so the caller's message looks as before whatever the outcome.
ems_status _emsSession_publish(_emsSession* session, _emsMsgProducer* producer, emsMsgRecord* m) {
  static const char* kFn = "_emsSession_publish";
  if (session == nullptr || m == nullptr) {
    _emsLocalErrorString_Write(kFn, "Invalid arg.");
    return EMS_INVALID_ARG;
  }
  std::lock_guard<_emsMutex> guard(session->sessionLock);
  if (m->JMSDestination == nullptr) {
    _emsLocalErrorString_Write(kFn, "Message has no destination");
    return EMS_EXCEPTION;
  }
  if (session->closed) {
    _emsLocalErrorString_Write(kFn, "Session is closed");
    return EMS_ILLEGAL_STATE;
  }
  _emsConnection* conn = session->_connection;
  // The caller's message keeps these values.
  const int64_t saved_seq = m->sequenceID;
  const int32_t saved_rid = m->responseID;
  _emsObjectIdRec* saved_session = m->session;
  const _emsMsgSessionInfo saved_info = m->sessionInfo;
  const bool saved_redelivered = m->JMSRedelivered;
  // Retained so the saved session stays referenced while the message points at this session. It is
  // released at the end, after being put back.
  if (saved_session != nullptr) _emsObjectId_Retain(saved_session);

  bool wait = _emsSession_shouldWait(session, producer, m);
  bool forced = false;
  // A response id of 0 goes with a send that expects no reply.
  int32_t rid = wait ? _ems_GetResponseID() : 0;
  _emsMsgSessionInfo info;
  info.id = session->sessid;
  info.jms20DeliveryCount = conn->jms20CompliantDeliveryCount;
  info.protocolVersion = conn->link != nullptr ? conn->link->protocolVersion.load() : 0;
  _emsMsg_setSession(m, session, info);
  m->JMSRedelivered = false;
  if (session->sendStream == nullptr) session->sendStream = _emsStream_create(kSessionStreamSize);
  ems_status st = session->sendStream == nullptr ? EMS_NO_MEMORY : EMS_OK;
  _emsMRD* rate = nullptr;
  // Flow control is kept per producer and per destination type and address. A waiting send resets
  // its counters, and a non-waiting send adds to them. Once more than 1023 messages or 65535 bytes
  // have been counted, the send becomes a forced wait with a fresh response id. For example, the
  // 1025th non-waiting send after a reset is forced.
  if (st == EMS_OK && conn->flowControl && producer != nullptr) {
    const char* name = m->JMSDestination->address != nullptr ? m->JMSDestination->address : "";
    auto key = std::make_pair(m->JMSDestination->destType, std::string(name));
    if (wait) {
      auto it = producer->rates.find(key);
      if (it != producer->rates.end()) it->second = _emsMRD{};
    } else {
      // operator[] creates a zeroed entry on the first send to a destination.
      rate = &producer->rates[key];
      if (rate->fc_msgs > 1023 || rate->fc_bytes > 65535) {
        wait = forced = true;
        rid = _ems_GetResponseID();
        *rate = _emsMRD{};
      }
    }
  }
  if (st == EMS_OK) {
    m->responseID = rid;
    _emsStream_startWriting(session->sendStream);
    st = _emsMsg_write(m, session->sendStream, nullptr);
  }
  // The stream position after writing is the serialized length of the message.
  uint32_t length = st == EMS_OK ? _emsStream_getPosition(session->sendStream) : 0;
  // A maxMsgSize of zero or less sets no limit.
  if (st == EMS_OK && conn->maxMsgSize > 0 && length > static_cast<uint32_t>(conn->maxMsgSize)) {
    _emsLocalErrorString_Write(kFn, "Message exceeded maximum size");
    st = EMS_EXCEPTION;
  }
  // rate is null for a send that was a wait from the start. After a forced wait, the counters were
  // just reset and restart with this message's count and length.
  if (st == EMS_OK && rate != nullptr) {
    rate->fc_msgs += 1;
    rate->fc_bytes += static_cast<int32_t>(length);
  }
  if (st == EMS_OK) {
    _emsClientLink* link = conn->link;
    if (link == nullptr || conn->closed) {
      std::string text = _emsConnection_getTerminatedText(conn);
      _emsLocalErrorString_Write(kFn, "%s", text.c_str());
      st = EMS_ILLEGAL_STATE;
    } else if (wait) {
      emsMsgRecord* reply = nullptr;
      const ems_status sent = _emsClientLink_sendRequestEx(link, m, session->sendStream, rid, conn->requestTimeout,
                                                           nullptr, nullptr, true, true, &reply);
      if (sent == EMS_TIMEOUT) {
        st = sent;  // a forced wait too: the producer must not be told that all went well
        _emsLocalErrorString_Write(kFn, nullptr);
      } else if (!forced) {
        std::string text;
        st = ReplyToStatus(reply, &text);
        if (st != EMS_OK) _emsLocalErrorString_Write(kFn, "%s", text.c_str());
      }
      _emsMsg_release(reply);
    } else {
      st = _emsClientLink_sendEx(link, m, session->sendStream, 4, 3, true);
      if (st != EMS_OK) _emsLocalErrorString_Write(kFn, nullptr);
    }
    // The large stream is kept only after a failed non-waiting send.
    if ((wait || st == EMS_OK) && length > kSessionStreamLimit) {
      _emsStream_destroy(session->sendStream);
      session->sendStream = nullptr;
    }
  }
  // Restored on every path that passes the checks at the top, failures included.
  m->sequenceID = saved_seq;
  m->responseID = saved_rid;
  _emsMsg_setSession(m, saved_session, saved_info);
  if (saved_session != nullptr) _emsObjectId_ReleaseEx(saved_session, false);
  m->JMSRedelivered = saved_redelivered;
  return st;
}

// Only the first call does the work, because closed is exchanged under sessionLock and a second
// call returns EMS_OK at once. The first call then wakes receivers, removes the session from the
// connection unless disconnected, closes consumers and producers locally, drops pending
// consumer-close requests, and finally sends a destroy-session request and waits for its reply.
ems_status _emsSession_close(_emsSession* session, bool disconnected) {
  static const char* kFn = "_emsSession_close";
  _emsConnection* conn = session->_connection;
  {
    std::lock_guard<_emsMutex> g(session->sessionLock);
    if (session->closed.exchange(true)) return EMS_OK;
  }
  // Wake every waiting receiver: it finds the session closed.
  session->dispatchLock.Lock();
  session->dispatchOwner = nullptr;
  session->dispatchLock.NotifyAll();
  session->dispatchLock.Unlock();
  if (!disconnected) _emsConnection_closeSession(conn, session);
  _emsSession_dropConsumers(session);
  std::vector<_emsMsgProducer*> producers;
  {
    std::lock_guard<_emsMutex> g(session->localLock);
    // Swapped out under localLock, so a later emsMsgProducer_Close finds the producer unlisted and
    // does not release the list's reference a second time.
    producers.swap(session->producers);
  }
  for (_emsMsgProducer* p : producers) {
    p->closed = true;
    _emsObjectId_ReleaseEx(p, false);
  }
  _emsSession_dropPendingCloseConsumerRequests(session);
  // A disconnected session or a closed link gets no destroy request and closes with EMS_OK.
  if (disconnected || _emsClientLink_isClosed(conn->link)) return EMS_OK;
  emsMsgRecord* req = nullptr;
  ems_status st = _emsMsg_createWithTypeRidPriority(&req, kFrameDestroySession, _ems_GetResponseID(), 9);
  if (st == EMS_OK) st = ReqSetLong(req, "sessid", session->sessid);
  if (st == EMS_OK) st = ReqSetBytes(req, "ds", nullptr, 0);
  if (st == EMS_OK) st = ReqSetBytes(req, "rql", nullptr, 0);
  if (st == EMS_OK) {
    emsMsgRecord* reply = nullptr;
    const ems_status sent = _emsClientLink_sendRequestMsgTimeout(conn->link, req, conn->requestTimeout, &reply);
    if (sent == EMS_TIMEOUT) {
      st = sent;
      _emsLocalErrorString_Write(kFn, nullptr);
    } else if (!_emsClientLink_isClosed(conn->link)) {
      std::string text;
      st = ReplyToStatus(reply, &text);
      if (st != EMS_OK) _emsLocalErrorString_Write(kFn, "%s", text.c_str());
    }
    _emsMsg_release(reply);
  }
  _emsMsg_release(req);
  return st;
}

}  // namespace ems

using namespace ems;

namespace {

// Producer operations look the session's and connection's state up through the producer.
bool ProducerClosed(_emsMsgProducer& p) { return p.closed || p._session->closed; }

// Checks run in this order: message, closed producer or session, destination, delivery mode,
// priority from 0 to 9, and a non-negative ttl. Either branch below leaves one destination
// reference held, which fail() or the release after _emsMsg_setDestination drops.
ems_status ProducerPublish(_emsMsgProducer& p, emsDestination dest_handle, bool with_dest, emsMsg message,
                           int32_t mode, int32_t priority, int64_t ttl) {
  static const char* kFn = "_emsMsgProducer_publish";
  if (!_emsMsg_isValid(message)) {
    _emsLocalErrorString_Write(kFn, "Invalid message.");
    return EMS_INVALID_ARG;
  }
  // plock is held through _emsSession_publish, including its wait for a reply, so each producer
  // sends one message at a time.
  std::lock_guard<_emsMutex> guard(p.plock);
  if (ProducerClosed(p)) {
    _emsLocalErrorString_Write(kFn, "Producer is closed");
    return EMS_ILLEGAL_STATE;
  }
  _emsDestination* dest = nullptr;
  if (with_dest) {
    // A handle of 0 counts as no destination.
    if (dest_handle == 0 || GetObject(dest_handle, kObjDestination, &dest, false, false) != EMS_OK) {
      _emsLocalErrorString_Write(kFn, "Destination not specified");
      return EMS_INVALID_DESTINATION;
    }
  } else if (p._destination == nullptr) {
    _emsLocalErrorString_Write(kFn, "A destination is required for this producer");
    return EMS_NOT_PERMITTED;
  } else {
    dest = p._destination;
    _emsDestination_Retain(dest);
  }
  auto fail = [&](ems_status st, const char* text) {
    _emsDestination_Release(dest);
    _emsLocalErrorString_Write(kFn, "%s", text);
    return st;
  };
  if (!_ems_checkDeliveryMode(mode)) return fail(EMS_EXCEPTION, "Invalid delivery mode.");
  if (priority < 0 || priority > 9) return fail(EMS_EXCEPTION, "Invalid priority value.");
  if (ttl < 0) return fail(EMS_EXCEPTION, "Invalid time to live value.");
  message->JMSPriority = priority;
  message->JMSDeliveryMode = mode;
  message->prodid = p.prodid;
  _emsMsg_setDestination(message, dest);
  _emsDestination_Release(dest);
  // The id is the session's msgid prefix followed by the client sequence number; for example,
  // prefix "P" and number 42 give "P42".
  SetMessageId(message, p._session->msgid + std::to_string(_ems_getClientIDSeq()));
  if (message->JMSMessageID == nullptr) return EMS_NO_MEMORY;
  // Times are the local clock in milliseconds plus the connection's UTC offset.
  const int64_t now = _ems_GetCurrentTimeMilliseconds() + _emsConnection_getUTCoffset(p._session->_connection);
  message->JMSTimestamp = now;
  // Delivery time is now plus the producer's delay, and it is marked user-set only when that delay
  // is non-zero.
  message->JMSDeliveryTime = now + p.deliveryDelay;
  if (p.deliveryDelay != 0) message->userSetdeliveryTime = true;
  // A ttl of 0 gives an expiration of 0; otherwise the expiration is now + ttl, e.g. 1000 + 500 =
  // 1500.
  message->JMSExpiration = ttl != 0 ? now + ttl : 0;
  ems_status st = _emsSession_publish(p._session, &p, message);
  if (st != EMS_OK) _emsLocalErrorString_Write(kFn, nullptr);
  return st;
}

// A producer setting: refused on a closed producer ("Producer is closed") and, when `valid` is
// false, with `invalid_text`; otherwise `apply` sets it under the producer's lock. Failures are
// recorded under `internal_name`.
template <class Apply>
ems_status SetProducerField(const char* name, const char* internal_name, emsMsgProducer producer,
                            bool valid, const char* invalid_text, Apply&& apply) {
  return RunOnHandle<_emsMsgProducer>(name, producer, kObjProducer, [&](_emsMsgProducer& p) -> ems_status {
    if (ProducerClosed(p)) {
      _emsLocalErrorString_Write(internal_name, "Producer is closed");
      return EMS_ILLEGAL_STATE;
    }
    if (!valid) {
      _emsLocalErrorString_Write(internal_name, "%s", invalid_text);
      return EMS_INVALID_ARG;
    }
    // The closed and validity checks above run without plock; only the write itself runs under it.
    std::lock_guard<_emsMutex> g(p.plock);
    apply(p);
    return EMS_OK;
  });
}

}  // namespace

extern "C" {

ems_status emsSession_Close(emsSession session) {
  _emsLocalErrorStorage_Clear();
  _emsSession* s = nullptr;
  if (session == 0 || GetObject(session, kObjSession, &s, true, false) != EMS_OK) {
    _emsLocalErrorString_Write("emsSession_Close", "Invalid argument");
    return EMS_INVALID_ARG;
  }
  ems_status st = _emsSession_close(s, false);
  _emsSession* same = nullptr;
  // The same lookup-and-release step as CreateConsumer's unregister, done after the close and
  // before the first lookup's reference is released.
  if (GetObject(session, kObjSession, &same, false, true) == EMS_OK) _emsObjectId_ReleaseEx(same, false);
  _emsObjectId_ReleaseEx(s, true);
  if (st != EMS_OK) _emsLocalErrorString_Write("emsSession_Close", nullptr);
  return st;
}

// Sends an init-producer request and builds the producer from the reply's "prodid".
ems_status emsSession_CreateProducer(emsSession session, emsMsgProducer* producer, emsDestination destination) {
  static const char* kFn = "_emsSession_createProducerInternal";
  _emsLocalErrorStorage_Clear();
  if (producer == nullptr) {
    _emsLocalErrorString_Write("emsSession_CreateProducer", "Invalid producer.");
    return EMS_INVALID_ARG;
  }
  return RunOnHandle<_emsSession>(
      "emsSession_CreateProducer", session, kObjSession,
      [&](_emsSession& s) -> ems_status {
        _emsDestination* dest = nullptr;
        if (destination != 0 && GetObject(destination, kObjDestination, &dest, false, false) != EMS_OK) {
          _emsLocalErrorString_Write(kFn, "Invalid Destination.");
          return EMS_INVALID_DESTINATION;
        }
        auto drop = [&] { _emsDestination_Release(dest); };
        // dtype is 0 with no destination, 2 for a topic and 1 otherwise.
        int8_t dtype = dest == nullptr ? 0 : (dest->destType == EMS_TOPIC ? 2 : 1);
        emsMsgRecord* req = nullptr;
        ems_status st = _emsMsg_createWithTypeRidPriority(&req, kFrameInitProducer, _ems_GetResponseID(), 9);
        if (st == EMS_OK && dest != nullptr) st = ReqSetString(req, "dest", dest->address);
        if (st == EMS_OK) st = ReqSetByte(req, "dtype", dtype);
        if (st == EMS_OK) st = ReqSetLong(req, "sessid", s.sessid);
        if (st == EMS_OK) st = ReqSetBool(req, "prodnew", true);
        if (st != EMS_OK) {
          _emsMsg_release(req);
          drop();
          return st;
        }
        emsMsgRecord* reply = nullptr;
        {
          // The closed check and the send share sessionLock, so a session close cannot fall
          // between them.
          std::lock_guard<_emsMutex> g(s.sessionLock);
          if (s.closed) {
            _emsMsg_release(req);
            drop();
            _emsLocalErrorString_Write(kFn, "Session is closed.");
            return EMS_ILLEGAL_STATE;
          }
          _emsClientLink* link = s._connection->link;
          st = link == nullptr ? EMS_SERVER_NOT_CONNECTED
                               : _emsClientLink_sendRequestEx(link, req, nullptr, req->responseID,
                                                              s._connection->requestTimeout, nullptr, nullptr, true,
                                                              true, &reply);
        }
        _emsMsg_release(req);
        st = RequestOutcome(st, reply, kFn);
        int64_t prodid = 0;
        // A reply without "prodid" leaves prodid at 0, and emsMsgProducer_Close then sends no
        // destroy request for this producer.
        if (st == EMS_OK) ReplyGetLong(reply, "prodid", &prodid);
        _emsMsg_release(reply);
        if (st != EMS_OK) {
          drop();
          return st;
        }
        auto* p = new (std::nothrow) _emsMsgProducer();
        if (p == nullptr) {
          drop();
          return EMS_NO_MEMORY;
        }
        // The producer holds a reference to its session and takes over the destination lookup's
        // reference. The session's list then adds a reference of its own.
        _emsObjectId_Retain(&s);
        p->_session = &s;
        p->_destination = dest;  // takes over the lookup's reference
        p->prodid = prodid;
        uint32_t id = 0;
        st = _emsObjectId_Set(p, &id);
        if (st != EMS_OK) {
          // When registration fails, the producer is freed before it is ever listed.
          p->Free();
          return st;
        }
        {
          std::lock_guard<_emsMutex> g(s.localLock);
          _emsObjectId_Retain(p);
          s.producers.push_back(p);
        }
        *producer = id;
        return EMS_OK;
      },
      "Invalid Session.");
}

ems_status emsMsgProducer_SetDeliveryMode(emsMsgProducer producer, ems_int mode) {
  return SetProducerField("emsMsgProducer_SetDeliveryMode", "_emsMsgProducer_setDeliveryMode", producer,
                          _ems_checkDeliveryMode(mode), "Invalid delivery mode.",
                          [&](_emsMsgProducer& p) { p.deliveryMode = mode; });
}

ems_status emsMsgProducer_SetTimeToLive(emsMsgProducer producer, ems_long ttl_ms) {
  // A ttl of 0 is accepted, and ProducerPublish then sets no expiration.
  return SetProducerField("emsMsgProducer_SetTimeToLive", "_emsMsgProducer_setTimeToLive", producer, ttl_ms >= 0,
                          "Negative value", [&](_emsMsgProducer& p) { p.ttl = ttl_ms; });
}

ems_status emsMsgProducer_SetDeliveryDelay(emsMsgProducer producer, ems_long delay_ms) {
  return SetProducerField("emsMsgProducer_SetDeliveryDelay", "_emsMsgProducer_setDeliveryDelay", producer,
                          delay_ms >= 0, "Negative value",
                          [&](_emsMsgProducer& p) { p.deliveryDelay = delay_ms; });
}

ems_status emsMsgProducer_Send(emsMsgProducer producer, emsMsg message) {
  return RunOnHandle<_emsMsgProducer>("emsMsgProducer_Send", producer, kObjProducer,
                                      [&](_emsMsgProducer& p) -> ems_status {
                                        // Uses the mode, priority and time to live stored on the
                                        // producer, and the producer's own destination, which must
                                        // be set.
                                        return ProducerPublish(p, 0, false, message, p.deliveryMode, p.priority, p.ttl);
                                      });
}

ems_status emsMsgProducer_SendToDestinationEx(emsMsgProducer producer, emsDestination destination, emsMsg message,
                                              ems_int delivery_mode, ems_int priority, ems_long ttl_ms) {
  return RunOnHandle<_emsMsgProducer>("emsMsgProducer_SendToDestinationEx", producer, kObjProducer,
                                      [&](_emsMsgProducer& p) -> ems_status {
                                        // The explicit destination is used whether or not the
                                        // producer has one of its own.
                                        return ProducerPublish(p, destination, true, message, delivery_mode, priority,
                                                               ttl_ms);
                                      });
}

// Always returns EMS_OK once the handle resolves. Only the call that first sets closed sends the
// destroy request, and only when the session is open and the server gave a non-zero prodid. That
// request, with response id 0, is sent without waiting, and any failure is ignored.
ems_status emsMsgProducer_Close(emsMsgProducer producer) {
  _emsLocalErrorStorage_Clear();
  _emsMsgProducer* p = nullptr;
  if (GetObject(producer, kObjProducer, &p, true, false) != EMS_OK) {
    _emsLocalErrorString_Write("emsMsgProducer_Close", "Invalid Argument.");
    return EMS_INVALID_ARG;
  }
  _emsSession* s = p->_session;
  bool send_close = false;
  {
    std::lock_guard<_emsMutex> g(p->plock);
    send_close = !p->closed.exchange(true) && !s->closed && p->prodid != 0;
  }
  if (send_close) {
    emsMsgRecord* req = nullptr;
    if (_emsMsg_createWithTypeRidPriority(&req, kFrameDestroyProducer, 0, 4) == EMS_OK) {
      std::lock_guard<_emsMutex> g(s->sessionLock);
      if (ReqSetLong(req, "sessid", s->sessid) == EMS_OK && ReqSetLong(req, "prodid", p->prodid) == EMS_OK &&
          !s->closed && s->_connection->link != nullptr) {
        _emsClientLink_sendEx(s->_connection->link, req, nullptr, 4, 2, false);
      }
    }
    _emsMsg_release(req);
  }
  bool listed = false;
  {
    std::lock_guard<_emsMutex> g(s->localLock);
    for (auto it = s->producers.begin(); it != s->producers.end(); ++it) {
      if (*it == p) {
        s->producers.erase(it);
        listed = true;
        break;
      }
    }
  }
  // The list's reference is released only if the producer was still listed, because a session
  // close may already have swapped the list out and released it.
  if (listed) _emsObjectId_ReleaseEx(p, false);
  _emsMsgProducer* same = nullptr;
  if (GetObject(producer, kObjProducer, &same, false, true) == EMS_OK) _emsObjectId_ReleaseEx(same, false);
  _emsObjectId_ReleaseEx(p, true);
  return EMS_OK;
}

}  // extern "C"
