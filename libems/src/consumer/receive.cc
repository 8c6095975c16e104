// The receive side of a session: filing incoming messages, taking them out, acknowledging them.
#include <algorithm>
#include <climits>

#include "conn/mcast.h"
#include "conn/props.h"
#include "consumer/consumer.h"
#include "core/error.h"
#include "core/library.h"
#include "sys/clock.h"
#include "trace/trace.h"

namespace ems {
namespace {

// Placeholder used by trace lines for a message without an id.
const char* IdText(const emsMsgRecord* m) { return m->JMSMessageID != nullptr ? m->JMSMessageID : "{not set}"; }

int32_t ProtocolVersion(_emsConnection* conn) {
  // Without a server link the version is 0, so every step that needs version 3 or later is
  // skipped.
  return conn->link != nullptr ? conn->link->protocolVersion.load() : 0;
}

_emsMsgSessionInfo InfoOf(_emsSession* s) {
  // Snapshot of the session's id, delivery-count mode and protocol version, attached to each
  // message filed for a consumer.
  _emsMsgSessionInfo info;
  info.id = s->sessid;
  info.jms20DeliveryCount = s->_connection->jms20CompliantDeliveryCount;
  info.protocolVersion = ProtocolVersion(s->_connection);
  return info;
}

bool Expired(_emsSession* s, const emsMsgRecord* m) {
  // An expiration of 0 never expires. Otherwise local time plus the UTC offset is compared with
  // it: with an adjusted now of 1000 and an expiration of 1000, the message has expired.
  if (m->JMSExpiration == 0) return false;
  return _ems_GetCurrentTimeMilliseconds() + _emsConnection_getUTCoffset(s->_connection) >= m->JMSExpiration;
}

// A frame without reply about one consumer: the flow reply (type 10: "consid", "sessid", "fcc";
// resend on a switch, no reconnection) or a receive start or stop (27, 28: "sessid", "consid",
// "cactid"; fails on a switch, may reconnect). A flow reply for a message of the multicast daemon
// (`link_type` 1) goes back to the daemon while it is connected.
ems_status SendConsumerFrame(_emsSession* s, _emsMsgConsumer* c, int32_t type, const char* name, int32_t value,
                             int32_t link_type = 0) {
  // A flow reply writes "consid" then "sessid"; start and stop frames write them the other way
  // round.
  const bool flow_reply = type == kFrameResponseOk;
  emsMsgRecord* req = nullptr;
  ems_status st = _emsMsg_createWithTypeRidPriority(&req, type, 0, 4);
  if (st == EMS_OK) st = ReqSetLong(req, flow_reply ? "consid" : "sessid", flow_reply ? c->consid : s->sessid);
  if (st == EMS_OK) st = ReqSetLong(req, flow_reply ? "sessid" : "consid", flow_reply ? s->sessid : c->consid);
  if (st == EMS_OK) st = ReqSetInt(req, name, value);
  // The daemon link is looked up only for daemon-delivered messages. When it is absent, the frame
  // goes to the server link instead.
  _emsClientLink* daemon = link_type == 1 ? _emsConnection_getMulticastDaemonLink(s->_connection) : nullptr;
  _emsClientLink* link = daemon != nullptr ? daemon : s->_connection->link;
  if (st == EMS_OK) {
    st = link == nullptr ? EMS_SERVER_NOT_CONNECTED
                         : _emsClientLink_sendEx(link, req, nullptr, 4, flow_reply ? 1 : 2, !flow_reply);
  }
  _emsClientLink_release(daemon);
  _emsMsg_release(req);
  return st;
}

// The flow counter of the link that delivered `m`.
_emsFlowCounter& FlowCounter(_emsMsgConsumer* c, const emsMsgRecord* m) { return c->fc[m->linkType == 1 ? 1 : 0]; }

// Called under the session's localLock (and the dispatch lock).
ems_status AddMessage(_emsMsgConsumer* c, emsMsgRecord* m) {
  std::lock_guard<_emsMutex> g(c->consLock);
  // Checked under consLock, so a message is never filed after the consumer or its session has
  // closed.
  if (c->closed || c->_session->closed) {
    _emsLocalErrorString_Write("_emsMsgConsumer_addMessage", "Consumer is closed");
    return EMS_EXCEPTION;
  }
  _emsMsg_setConsumer(m, c);
  _emsMsg_setSession(m, c->_session, InfoOf(c->_session));
  // On a queue failure nothing is counted, and `m` is not bound to any flow request.
  ems_status st = c->msgQueue.AddMessage(m);
  if (st != EMS_OK) return st;
  // A positive response id asks for a flow reply. The reply is due once everything now queued has
  // been consumed, capped at that id. With 5 consumed, 3 queued and id 20, the request becomes 8.
  // The id is cleared so the request is set only once.
  if (m->responseID > 0) {
    _emsFlowCounter& fc = FlowCounter(c, m);
    fc.request = std::min(fc.consumed + c->msgQueue.count(), m->responseID);
    m->responseID = 0;
  }
  return EMS_OK;
}

// Whether a queue consumer accepts `m` by the no-prefetch rules. Called under localLock.
bool ProcessNoPrefetch(_emsMsgConsumer* c, emsMsgRecord* m) {
  // Only queue consumers follow the no-prefetch rules; topic consumers accept every message.
  if (!c->isQueue) return true;
  std::lock_guard<_emsMutex> g(c->consLock);
  const int32_t rid = m->responseID;
  // A non-negative id is a normal prefetched message. It ends no-prefetch mode and leaves the
  // consumer receiving with receive id -1.
  if (rid >= 0) {
    c->noPrefetch = false;
    c->receiving = true;
    c->receiveId = -1;
    return true;
  }
  // The first negative id switches on no-prefetch mode and takes that id as the current receive
  // id.
  if (!c->noPrefetch) {
    c->noPrefetch = true;
    c->receiving = false;
    c->receiveId = rid;
    return true;
  }
  // In no-prefetch mode, a message that arrives while no receive is pending is refused, and the
  // caller clears the queue.
  if (!c->receiving) return false;
  // With `newNoPrefetch`, the message must carry the pending receive id. For example, with id -3
  // pending, a message with -3 is accepted and the next expected id becomes -4.
  if (c->newNoPrefetch) {
    if (rid != c->receiveId) return false;
    c->receiveId = _emsMsgConsumer_nextReceiveId(c->receiveId);
  }
  // One message per receive: the receive is no longer pending after this.
  c->receiving = false;
  return true;
}

// Called under localLock.
emsMsgRecord* GetNextMessage(_emsMsgConsumer* c) {
  emsMsgRecord* m = nullptr;
  // Pop hands over the queue's reference. The consumption is counted on the delivering link's
  // counter, under consLock because the flow reply reads it there.
  if (c->msgQueue.Pop(&m) == EMS_OK) {
    {
      std::lock_guard<_emsMutex> g(c->consLock);
      FlowCounter(c, m).consumed += 1;
    }
    c->needQuery = false;
    c->hadMessage = true;
    return m;
  }
  // `needQuery` turns true only on the first empty pop after a message was taken, so a run of
  // empty pops asks the server at most once.
  c->needQuery = c->hadMessage;
  c->hadMessage = false;
  return nullptr;
}

// The consumer flow reply, when the link that delivered `m` asked for one and the receiver has
// consumed enough; it goes back on that link.
ems_status ReplyToRid(_emsSession* s, _emsMsgConsumer* c, const emsMsgRecord* m) {
  int32_t fcc = 0;
  {
    std::lock_guard<_emsMutex> g(c->consLock);
    _emsFlowCounter& fc = FlowCounter(c, m);
    // No reply is sent until a request is set and the consumed count has reached it. The counter
    // is zeroed under the lock before sending, and `fcc` carries the consumed count.
    if (fc.request <= 0 || fc.consumed < fc.request) return EMS_OK;
    fcc = fc.consumed;
    fc = _emsFlowCounter{};
  }
  return SendConsumerFrame(s, c, kFrameResponseOk, "fcc", fcc, m->linkType);
}

void AddDelivered(_emsSession* s, _emsMsgConsumer* c, const emsMsgRecord* m) {
  // NO_ACKNOWLEDGE sessions keep no delivered list.
  if (s->ackMode == EMS_NO_ACKNOWLEDGE) return;
  std::lock_guard<_emsMutex> g(s->deliveredLock);
  // The consumer's queue flag becomes the entry's need-ack flag, which later makes the confirm
  // wait for a reply.
  s->deliveredList.push_back(_emsMsgId{c->consid, m->sequenceID, m->cmid, c->isQueue});
}

void RemoveDelivered(_emsSession* s, const std::vector<_emsMsgId>& acked) {
  std::lock_guard<_emsMutex> g(s->deliveredLock);
  auto& list = s->deliveredList;
  // Entries are matched by cmid and consumer id, not by sequence id, so entries added after the
  // snapshot stay for the next confirm.
  list.erase(std::remove_if(list.begin(), list.end(),
                            [&](const _emsMsgId& id) {
                              return std::any_of(acked.begin(), acked.end(), [&](const _emsMsgId& a) {
                                return a.cmid == id.cmid && a.consumerID == id.consumerID;
                              });
                            }),
             list.end());
}

// The acknowledge request for every delivered message of the session. Called under sessionLock.
ems_status ConfirmNonTransacted(_emsSession* s, _emsMsgConsumer* c) {
  static const char* kFn = "_emsSession_confirmNonTransacted";
  std::vector<_emsMsgId> acked;
  {
    // The list is copied under deliveredLock, and the request is sent without holding it.
    std::lock_guard<_emsMutex> g(s->deliveredLock);
    acked = s->deliveredList;
  }
  if (acked.empty()) return EMS_OK;
  _emsConnection* conn = s->_connection;
  // The confirm waits for a reply only when some entry needs one or the session is in ftmode.
  // Otherwise it is sent with response id 0 and not awaited.
  const bool wait = std::any_of(acked.begin(), acked.end(), [](const _emsMsgId& id) { return id.needAck; }) ||
                    s->ftmode;
  const int32_t rid = wait ? _ems_GetResponseID() : 0;
  emsMsgRecord* req = nullptr;
  ems_status st = _emsMsg_createWithTypeRidPriority(&req, kFrameConfirm, rid, 4);
  if (st == EMS_OK) st = ReqSetLong(req, "sessid", s->sessid);
  _emsFlowCounter saved;
  bool flow = false;
  // A pending flow reply for the server link rides on the confirm. The counter is saved so it can
  // be restored if the confirm never reaches the server.
  if (st == EMS_OK && !c->closed && !s->closed) {
    std::lock_guard<_emsMutex> g(c->consLock);
    _emsFlowCounter& fc = c->fc[0];
    if (fc.request > 0 && fc.consumed >= fc.request) {
      st = ReqSetLong(req, "consid", c->consid);
      if (st == EMS_OK) st = ReqSetInt(req, "fcc", fc.consumed);
      saved = fc;
      fc = _emsFlowCounter{};
      flow = true;
    }
  }
  if (st == EMS_OK) {
    // Initial capacity estimate: 20 bytes per entry plus 16. Each entry is written as two
    // variable-length longs, consumer id then sequence id.
    _emsStream* seqs = _emsStream_create(static_cast<uint32_t>(acked.size() * 20 + 16));
    st = seqs == nullptr ? EMS_NO_MEMORY : EMS_OK;
    for (const _emsMsgId& id : acked) {
      if (st == EMS_OK) st = _emsStream_writeVarLong(seqs, id.consumerID);
      if (st == EMS_OK) st = _emsStream_writeVarLong(seqs, id.sequenceID);
    }
    if (st == EMS_OK) {
      st = ReqSetBytes(req, "seqs", seqs->buffer->data, static_cast<int32_t>(_emsStream_getPosition(seqs)));
    }
    _emsStream_destroy(seqs);
  }
  bool replied = true;
  if (st == EMS_OK) {
    _emsClientLink* link = conn->link;
    if (link == nullptr) {
      st = EMS_SERVER_NOT_CONNECTED;
      replied = false;
    } else if (wait) {
      emsMsgRecord* reply = nullptr;
      st = _emsClientLink_sendRequestEx(link, req, nullptr, rid, conn->requestTimeout, nullptr, nullptr, true, true,
                                        &reply);
      replied = reply != nullptr;
      st = RequestOutcome(st, reply, kFn);
      _emsMsg_release(reply);
    } else {
      st = _emsClientLink_sendEx(link, req, nullptr, 4, 2, false);
      replied = st == EMS_OK;
    }
    if (!wait && st != EMS_OK) _emsLocalErrorString_Write(kFn, "%s", emsStatus_GetText(st));
  }
  _emsMsg_release(req);
  // Acknowledged entries are removed on success, or on EMS_ILLEGAL_STATE after a reply. When
  // nothing reached the server, the flow counter taken above is put back so the count is not lost.
  if (st == EMS_OK || (replied && st == EMS_ILLEGAL_STATE)) {
    RemoveDelivered(s, acked);
  } else if (!replied && flow) {
    std::lock_guard<_emsMutex> g(c->consLock);
    c->fc[0] = saved;
  }
  return st;
}

ems_status DoAutoAcknowledge(_emsSession* s, _emsMsgConsumer* c, const emsMsgRecord* m) {
  // Other acknowledge modes confirm elsewhere; here they only get the flow reply.
  if (s->ackMode != EMS_AUTO_ACKNOWLEDGE && s->ackMode != EMS_DUPS_OK_ACKNOWLEDGE) return ReplyToRid(s, c, m);
  ems_status st = EMS_OK;
  {
    // sessionLock is held across the confirm, and a closed session gives EMS_ILLEGAL_STATE without
    // sending.
    std::lock_guard<_emsMutex> g(s->sessionLock);
    if (s->closed) {
      _emsLocalErrorString_Write("_emsSession_confirm", "Session is closed.");
      st = EMS_ILLEGAL_STATE;
    } else {
      st = ConfirmNonTransacted(s, c);
    }
  }
  _emsConnection* conn = s->_connection;
  if (int target = conn->traceTarget.load(); target != 0) {
    _emsClientTrace(target, "%s acknowledge conn=%lld sess=%lld seqid=%llu msgid=%s exception=%s",
                    s->ackMode == EMS_AUTO_ACKNOWLEDGE ? "auto" : "dupsok", static_cast<long long>(conn->connid),
                    static_cast<long long>(s->sessid), static_cast<unsigned long long>(m->sequenceID), IdText(m),
                    st == EMS_OK ? "none" : emsStatus_GetText(st));
  }
  if (st != EMS_OK) _emsLocalErrorString_Write("_emsSession_doAutoAcknowledge", "%s", emsStatus_GetText(st));
  // The flow reply is attempted even after a failed acknowledge, but the acknowledge status takes
  // precedence in the result.
  ems_status flow = ReplyToRid(s, c, m);
  return st != EMS_OK ? st : flow;
}

ems_status SendConsumerControl(_emsSession* s, _emsMsgConsumer* c, int32_t type, int32_t cactid) {
  return SendConsumerFrame(s, c, type, "cactid", cactid);
}

ems_status StartConsumerReceive(_emsSession* s, _emsMsgConsumer* c) {
  static const char* kFn = "_emsSession_startConsumerReceive";
  std::lock_guard<_emsMutex> g(s->sessionLock);
  if (s->closed) {
    _emsLocalErrorString_Write(kFn, "Session is closed.");
    return EMS_ILLEGAL_STATE;
  }
  if (c->closed) {
    _emsLocalErrorString_Write(kFn, "Consumer is closed");
    return EMS_ILLEGAL_STATE;
  }
  int32_t cactid = 0;
  {
    std::lock_guard<_emsMutex> cg(c->consLock);
    c->activated = true;
    c->receiving = true;
    // Each receive gets a fresh, falling negative id: -1 becomes -2, and INT32_MIN wraps to -1.
    c->receiveId = _emsMsgConsumer_nextReceiveId(c->receiveId);
    cactid = c->receiveId;
  }
  // A multicast consumer receives through the daemon too, which learns of the receive as well.
  if (c->isMulticast) _emsSession_sendToMulticastDaemon(s, c, kFrameMdConsumerStart, cactid);
  // Servers below protocol version 3 get no start frame, but the receive still counts as started
  // locally.
  if (ProtocolVersion(s->_connection) < 3) return EMS_OK;
  ems_status st = SendConsumerControl(s, c, kFrameStartConsumer, cactid);
  if (st != EMS_OK) _emsLocalErrorString_Write(kFn, "%s", emsStatus_GetText(st));
  return st;
}

// The receive id is kept, so the stop frame names the receive being stopped. The send status is
// dropped.
void StopConsumerReceive(_emsSession* s, _emsMsgConsumer* c) {
  std::lock_guard<_emsMutex> g(s->sessionLock);
  if (s->closed || c->closed) return;
  int32_t cactid = 0;
  {
    std::lock_guard<_emsMutex> cg(c->consLock);
    c->receiving = false;
    cactid = c->receiveId;
  }
  SendConsumerControl(s, c, kFrameStopConsumer, cactid);
}

// Request 29: asks the server whether a consumer that had messages has more.
void ProcessNoWait(_emsSession* s) {
  _emsConnection* conn = s->_connection;
  emsMsgRecord* req = nullptr;
  const int32_t rid = _ems_GetResponseID();
  // If the request cannot be built, no query is made and nothing is reported.
  if (_emsMsg_createWithTypeRidPriority(&req, kFrameRidFlowRequest, rid, 9) != EMS_OK) return;
  std::lock_guard<_emsMutex> g(s->sessionLock);
  if (!s->closed && conn->link != nullptr) {
    emsMsgRecord* reply = nullptr;
    // The reply is only waited for and released; the request serves only to make the server check
    // whether more messages are waiting.
    _emsClientLink_sendRequestEx(conn->link, req, nullptr, rid, conn->requestTimeout, nullptr, nullptr, true, true,
                                 &reply);
    _emsMsg_release(reply);
  }
  _emsMsg_release(req);
}

// Also checks the consumer's own session, which may differ from `s`.
bool ConsumerGone(_emsSession* s, _emsMsgConsumer* c) { return s->closed || c->closed || c->_session->closed; }

// Takes the next message, waiting as the time-out says. Called with the dispatch lock held; a
// found message goes to `*out` (none when the time ran out or a no-wait receive found nothing).
ems_status GetSyncMessage(_emsSession* s, _emsMsgConsumer* c, int64_t timeout, int64_t start, emsMsgRecord** out) {
  static const char* kFn = "_emsSession_getSyncMessage";
  *out = nullptr;
  // The deadline is measured from the start of the whole receive, so retries in the caller share
  // one time budget.
  const int64_t deadline = start + timeout;
  _emsConnection* conn = s->_connection;
  for (;;) {
    // A stopped session hands out nothing and waits instead, keeping its queued messages.
    while (s->started) {
      emsMsgRecord* m = nullptr;
      {
        std::lock_guard<_emsMutex> g(s->localLock);
        m = GetNextMessage(c);
        if (m != nullptr) s->maxSequence = std::max(s->maxSequence, m->sequenceID);
      }
      if (m == nullptr) break;
      // Expired messages are dropped unless the consumer is for undelivered messages or the
      // message carries a negative id. The dropped message still counts as consumed, so its flow
      // reply is sent.
      if (Expired(s, m) && !c->forUndelivered && m->responseID >= 0) {
        ReplyToRid(s, c, m);
        if (int target = conn->traceTarget.load(); target != 0) {
          _emsClientTrace(target, "Msg Expired conn=%lld sess=%lld seqid=%llu msgid=%s",
                          static_cast<long long>(conn->connid), static_cast<long long>(s->sessid),
                          static_cast<unsigned long long>(m->sequenceID), IdText(m));
        }
        _emsMsg_release(m);
        continue;
      }
      *out = m;
      return EMS_OK;
    }
    // -1 means no wait. A time-out of 0 waits without limit, and a positive one waits out what is
    // left of the deadline.
    if (timeout == -1) return EMS_OK;
    int64_t remaining = 0;
    if (timeout > 0) {
      remaining = deadline - MonotonicMilliseconds();
      if (remaining <= 0) return EMS_OK;
    }
    if (ConsumerGone(s, c)) {
      _emsLocalErrorString_Write(kFn, "Another thread closed this consumer or session.");
      return EMS_INTR;
    }
    // Marks the waiter, so a post wakes it only for this consumer and a second thread's receive is
    // refused.
    s->dispatchOwner = c;
    // Milliseconds are converted to seconds: 1500 left waits 1.5 s, and -1.0 waits without limit.
    s->dispatchLock.WaitTimeout(timeout > 0 ? static_cast<double>(remaining) / 1000.0 : -1.0);
    s->dispatchOwner = nullptr;
    if (ConsumerGone(s, c)) {
      std::string text = "Another thread closed this consumer or session.";
      // When the connection ended for a reason other than the user closing it, the connection's
      // termination text is reported instead.
      if (conn->closed && conn->closedReason.load() != EMS_CLOSED_USER) text = _emsConnection_getTerminatedText(conn);
      _emsLocalErrorString_Write(kFn, "%s", text.c_str());
      return EMS_INTR;
    }
    if (c->userIntr) {
      _emsLocalErrorString_Write(kFn, "Receive was terminated by the user.");
      return EMS_USER_INTR;
    }
  }
}

}  // namespace

// Receive ids count down from -1 and wrap from INT32_MIN back to -1 rather than overflowing.
int32_t _emsMsgConsumer_nextReceiveId(int32_t id) { return id == INT32_MIN ? -1 : id - 1; }

void _emsSession_start(_emsSession* s) {
  s->dispatchLock.Lock();
  s->started = true;
  // Wakes any blocked receive, so it re-checks the queue now that messages may be handed out.
  s->dispatchLock.NotifyAll();
  s->dispatchLock.Unlock();
}

void _emsSession_stop(_emsSession* s) {
  s->dispatchLock.Lock();
  // Stopping does not notify: waiters keep waiting, and queued messages stay queued.
  s->started = false;
  s->dispatchLock.Unlock();
}

ems_status _emsSession_postMessage(_emsSession* s, _emsMsgConsumer* c, emsMsgRecord* m, bool wake) {
  if (s == nullptr || c == nullptr || m == nullptr) {
    _emsLocalErrorString_Write("_emsSession_postMessage", "Invalid arg.");
    return EMS_INVALID_ARG;
  }
  _emsConnection* conn = s->_connection;
  if (int target = conn->traceTarget.load(); target != 0) {
    _emsClientTrace(target, "post msg conn=%lld sess=%lld cons=%lld seqid=%llu msgid=%s",
                    static_cast<long long>(conn->connid), static_cast<long long>(s->sessid),
                    static_cast<long long>(c->consid), static_cast<unsigned long long>(m->sequenceID), IdText(m));
  }
  ems_status st = EMS_OK;
  s->dispatchLock.Lock();
  // For a closed consumer or session, the message is not filed and EMS_OK is returned.
  if (!ConsumerGone(s, c)) {
    {
      std::lock_guard<_emsMutex> g(s->localLock);
      if (ProcessNoPrefetch(c, m)) {
        st = AddMessage(c, m);
      } else {
        // A refused no-prefetch message empties the consumer's whole queue, and the message itself
        // is not filed.
        c->msgQueue.Clear();
      }
    }
    // Wakes the waiter only when it waits on this very consumer and the caller asked for a wake.
    if (wake && s->dispatchOwner == c) s->dispatchLock.NotifyAll();
  }
  s->dispatchLock.Unlock();
  if (st != EMS_OK) _emsLocalErrorString_Write("_emsSession_postMessage", nullptr);
  return st;
}

ems_status _emsMsgConsumer_receiveInternal(_emsMsgConsumer* c, int64_t timeout, emsMsgRecord** out) {
  static const char* kFn = "_emsSession_receive";
  *out = nullptr;
  _emsSession* s = c->_session;
  // Taken once, so the deadline holds across the retries of the loop below.
  const int64_t start = MonotonicMilliseconds();
  bool queried = false;
  // Writes the optional text and then the status text, except for time-outs, which get no status
  // text.
  auto fail = [&](ems_status st, const char* text) {
    if (text != nullptr) _emsLocalErrorString_Write(kFn, "%s", text);
    if (st != EMS_TIMEOUT) _emsLocalErrorString_Write("_emsMsgConsumer_receiveInternal", "%s", emsStatus_GetText(st));
    return st;
  };
  for (;;) {
    if (c->closed || s->closed) return fail(EMS_ILLEGAL_STATE, "Consumer is closed.");
    bool receiving = false;
    {
      std::lock_guard<_emsMutex> g(c->consLock);
      receiving = c->receiving;
    }
    // A receive is started when none is pending: on the first call, or after a no-prefetch receive
    // was stopped.
    if (!receiving) {
      if (ems_status st = StartConsumerReceive(s, c); st != EMS_OK) return fail(st, nullptr);
    }
    s->dispatchLock.Lock();
    if (s->closed) {
      s->dispatchLock.Unlock();
      return fail(EMS_ILLEGAL_STATE, "Session is closed");
    }
    // A set dispatch owner means another thread is already waiting in a receive on this session.
    if (s->dispatchOwner != nullptr) {
      s->dispatchLock.Unlock();
      return fail(EMS_ILLEGAL_STATE, "Illegal use of receive API from multiple threads");
    }
    emsMsgRecord* m = nullptr;
    ems_status st = GetSyncMessage(s, c, timeout, start, &m);
    if (st != EMS_OK) {
      s->dispatchLock.Unlock();
      return fail(st, nullptr);
    }
    if (m != nullptr) {
      // Delivered is recorded before the acknowledge, which confirms the whole list. A negative
      // no-prefetch id is cleared before the message is handed out.
      AddDelivered(s, c, m);
      if (m->responseID < 0) m->responseID = 0;
      // The dispatch lock is dropped before acknowledging, which takes sessionLock and may wait on
      // the server.
      s->dispatchLock.Unlock();
      ems_status ack = DoAutoAcknowledge(s, c, m);
      if (ack == EMS_OK) {
        *out = m;
        return EMS_OK;
      }
      _emsMsg_release(m);
      // A message that cannot be acknowledged because of EMS_ILLEGAL_STATE is released and the
      // loop goes on. On a closed consumer or session, the closed check at the top of the loop
      // returns the error.
      if (ack != EMS_ILLEGAL_STATE) return fail(ack, nullptr);
      continue;  // a message that cannot be acknowledged is dropped; the receive goes on
    }
    s->dispatchLock.Unlock();
    bool no_prefetch = false;
    {
      std::lock_guard<_emsMutex> g(c->consLock);
      no_prefetch = c->noPrefetch;
    }
    // A no-prefetch receive that found nothing is stopped, so the server does not send a message
    // that no receive is waiting for.
    if (no_prefetch) StopConsumerReceive(s, c);
    if (timeout > 0) return fail(EMS_TIMEOUT, nullptr);
    if (timeout == 0) return EMS_OK;
    bool need_query = false;
    {
      std::lock_guard<_emsMutex> g(s->localLock);
      need_query = c->needQuery;
    }
    // Reached only with a negative time-out. At most one server query is made per call, and only
    // when the last pop followed a message; the loop then retries once before EMS_NOT_FOUND.
    if (!queried && s->started && need_query && ProtocolVersion(s->_connection) >= 3) {
      queried = true;
      ProcessNoWait(s);
      continue;
    }
    return EMS_NOT_FOUND;
  }
}

}  // namespace ems
