// Consumers that the server feeds by multicast: their set-up on the daemon, their re-initialisation
// after a switch, and the frames about them that go to the daemon.
#include <string>

#include "conn/mcast.h"
#include "conn/props.h"
#include "consumer/consumer.h"
#include "core/error.h"
#include "core/library.h"
#include "trace/trace.h"

namespace ems {
namespace {

// Failure text used when the daemon gave no answer to the consumer-init request; it is paired with
// EMS_SERVER_NOT_CONNECTED.
constexpr const char* kNoDaemonAnswer = "Connection has been terminated by the Multicast Daemon.";

// The daemon URL that the server named in the multicast configuration ("mc", a map message), or
// empty.
std::string ConfiguredDaemonUrl(emsMsgRecord* config) {
  // Any miss gives an empty URL: a failed lookup, a null property, a property that is not a map
  // message, or one with no data.
  _emsMsgPOF* mc = nullptr;
  if (_emsMsg_findProperty(config, "mc", &mc) != EMS_OK || mc == nullptr || mc->type != kTagMapMsg ||
      mc->data.ptr == nullptr) {
    return "";
  }
  const char* url = nullptr;
  // The property's data holds the nested map message. Const is cast away only so the map getter
  // can read it.
  auto* nested = static_cast<emsMsgRecord*>(const_cast<void*>(mc->data.ptr));
  // A missing "mdurl" entry, or a null string, also yields the empty URL.
  if (emsMapMsg_GetString(nested, "mdurl", &url) != EMS_OK || url == nullptr) return "";
  return url;
}

void TraceConsumer(_emsConnection* conn, const char* format, _emsSession* s, _emsMsgConsumer* c) {
  // Traces only when a trace target is set. The atomic is loaded once, so the test and the call
  // use the same target.
  if (int target = conn->traceTarget.load(); target != 0) {
    _emsClientTrace(target, format, static_cast<long long>(conn->connid), static_cast<long long>(s->sessid),
                    static_cast<long long>(c->consid));
  }
}

// Sends 116 (made from the configuration reply) to the daemon and waits for its answer.
// EMS_OK with `*answer` (null when the daemon did not answer); else the send's status.
ems_status InitOnDaemon(_emsSession* s, _emsMsgConsumer* c, emsMsgRecord* config, emsMsgRecord** answer) {
  *answer = nullptr;
  _emsConnection* conn = s->_connection;
  // The link comes back holding a reference, which is released once the request is done, whatever
  // its outcome.
  _emsClientLink* link = _emsConnection_getMulticastDaemonLink(conn);
  if (link == nullptr) return EMS_SERVER_NOT_CONNECTED;
  // The server's configuration reply is reused in place as the daemon request, so it must be
  // writeable before its type and fields are overwritten.
  ems_status st = emsMsg_MakeWriteable(config);
  const int32_t rid = _ems_GetResponseID();
  if (st == EMS_OK) {
    // Turns the reply into the daemon's consumer-init frame, sent at priority 9.
    config->type = kFrameMdConsumerInit;
    config->JMSPriority = 9;
    // Each field is set only while all earlier steps succeeded, so the first failing status is the
    // one returned.
    st = ReqSetLong(config, "consid", c->consid);
  }
  if (st == EMS_OK) st = ReqSetLong(config, "conid", conn->connid);
  if (st == EMS_OK) st = ReqSetLong(config, "mdconid", _emsConnection_getMulticastDaemonId(conn));
  if (st == EMS_OK) st = ReqSetString(config, "dest", c->_destination->address);
  if (st == EMS_OK) st = ReqSetLong(config, "sessid", s->sessid);
  if (st == EMS_OK) st = ReqSetBool(config, "cstarted", conn->started.load());
  if (st == EMS_OK) st = ReqSetBool(config, "nolocal", c->noLocal);
  if (st == EMS_OK) {
    // Waits up to the connection's request time-out. The caller treats EMS_TIMEOUT like an absent
    // answer, not as a send failure.
    st = _emsClientLink_sendRequestEx(link, config, nullptr, rid, conn->requestTimeout, nullptr, nullptr, true, true,
                                      answer);
  }
  _emsClientLink_release(link);
  return st;
}

}  // namespace

// The server's reply picks the outcome. Action 1 keeps multicast, and the consumer adopts this
// call's daemon retain. Action 3 falls back to TCP and drops every retain. Any other action,
// including the default 2, fails with EMS_EXCEPTION.
ems_status _emsSession_setUpMulticastConsumer(_emsSession* s, _emsMsgConsumer* c, emsMsgRecord* config,
                                              const char* function) {
  _emsConnection* conn = s->_connection;
  const std::string urls = _emsConnection_multicastDaemonUrls(conn, ConfiguredDaemonUrl(config));
  std::string failure;
  int32_t failure_err = 0;
  bool connected_now = false;
  bool retained = false;
  uint64_t generation = 0;
  emsMsgRecord* answer = nullptr;
  // `connected_now` is true only when this call opened the daemon connection; it is used only to
  // trace that event.
  ems_status st = _emsConnection_connectToMulticastDaemon(conn, urls, &connected_now);
  if (st != EMS_OK) {
    failure = "Could not connect to the multicast daemon at " + urls;
    failure_err = st;
  } else {
    // Each retain returns a generation, and that same generation must be handed back when
    // released. Every path below either releases it or gives it to the consumer.
    generation = _emsConnection_retainMulticastDaemonConnection(conn);
    retained = true;
    if (connected_now) {
      if (int target = conn->traceTarget.load(); target != 0) {
        _emsClientTrace(target, "Connected to Multicast Daemon.  connid=%lld sessid=%lld consid=%lld port=%s",
                        static_cast<long long>(conn->connid), static_cast<long long>(s->sessid),
                        static_cast<long long>(c->consid), urls.c_str());
      }
    }
    st = InitOnDaemon(s, c, config, &answer);
    // EMS_TIMEOUT is let through here, so a late daemon is reported as "no answer" by the next
    // branch rather than as a send failure.
    if (st != EMS_OK && st != EMS_TIMEOUT) {
      failure = "Could not send initialization message to the multicast daemon at " + urls;
      failure_err = st;
    } else if (answer == nullptr) {
      // No answer in time, or the daemon link went while waiting.
      failure = kNoDaemonAnswer;
      failure_err = EMS_SERVER_NOT_CONNECTED;
    }
  }
  // The server hears the daemon's answer, or the failure in its place, and says how to go on.
  std::string daemon_desc;
  emsMsgRecord* status = nullptr;
  if (failure.empty()) {
    // With no failure, `answer` is non-null. A non-OK answer's "desc" is kept as the last-resort
    // error text.
    if (answer->type != kFrameResponseOk) ReplyGetString(answer, "desc", &daemon_desc);
    // The answer's reference moves to `status`, and clearing `answer` keeps the release below from
    // freeing it.
    status = answer;
    answer = nullptr;
    emsMsg_MakeWriteable(status);
    // The daemon's own reply is forwarded to the server as the multicast daemon status, under a
    // fresh response id.
    status->type = kFrameMulticastDaemonStatus;
    status->responseID = _ems_GetResponseID();
    status->JMSPriority = 9;
  } else {
    // On failure, the server gets a status built from the local error code and text instead. It
    // may be null, which is checked before sending.
    status = _emsConnection_newMulticastFailureStatus(c, _ems_GetResponseID(), failure_err, failure);
  }
  // Only releases an answer left behind on a failure path.
  _emsMsg_release(answer);
  // Defaults to 2, so no status, no server link, a failed request or a reply without "action" all
  // end on the failure path.
  int64_t action = 2;
  std::string server_desc;
  if (status != nullptr && conn->link != nullptr) {
    emsMsgRecord* reply = nullptr;
    if (_emsClientLink_sendRequestEx(conn->link, status, nullptr, status->responseID, conn->requestTimeout, nullptr,
                                     nullptr, true, true, &reply) == EMS_OK &&
        reply != nullptr) {
      // A missing "action" is reset to 2 explicitly rather than relying on what the getter leaves
      // in `action`.
      if (ReplyGetLong(reply, "action", &action) != EMS_OK) action = 2;
      ReplyGetString(reply, "desc", &server_desc);
    }
    _emsMsg_release(reply);
  }
  _emsMsg_release(status);
  // The swap happens under consLock, and the consumer's earlier retain is released afterwards with
  // its own generation. For example, a consumer holding generation 4 that re-initialises with
  // generation 5 keeps 5 and releases 4.
  if (action == 1) {
    bool held_before = false;
    uint64_t previous = 0;
    {
      std::lock_guard<_emsMutex> g(c->consLock);
      c->createdAsMulticast = true;
      c->isMulticast = true;
      held_before = c->mdRetained;
      previous = c->mdGeneration;
      c->mdRetained = retained;
      c->mdGeneration = generation;
    }
    if (held_before) _emsConnection_releaseMulticastDaemonConnection(conn, previous);
    return EMS_OK;
  }
  // Every outcome but action 1 gives back the retain taken by this call.
  if (retained) _emsConnection_releaseMulticastDaemonConnection(conn, generation);
  if (action == 3) {
    // Clearing the error string drops the failure texts written during set-up, since the receive
    // goes on over TCP.
    _emsLocalErrorString_Clear();  // the failure was reported to the server, which chose TCP
    TraceConsumer(conn, "Consumer multicast initilization failed but continuing with TCP.  connid=%lld sessid=%lld consid=%lld",
                  s, c);
    c->isMulticast = false;
    c->createdAsMulticast = false;
    // Drops any retain the consumer still holds from an earlier set-up.
    _emsMsgConsumer_releaseMulticast(c);
    return EMS_OK;
  }
  TraceConsumer(conn, "Consumer multicast initializiation failure.  connid=%lld sessid=%lld consid=%lld", s, c);
  std::string text = failure;
  // Text precedence: the local failure, then the server's "desc", then the daemon's "desc", then a
  // fixed text.
  if (text.empty()) text = !server_desc.empty() ? server_desc : daemon_desc;
  if (text.empty()) text = "Consumer multicast initialization failed";
  // Clearing the error string first leaves only this one text for the caller.
  _emsLocalErrorString_Clear();  // one text for the whole set-up
  _emsLocalErrorString_Write(function, "%s", text.c_str());
  return EMS_EXCEPTION;
}

// The multicast consumers are collected under localLock, each retained so it outlives the lock.
// Each is then handled with the lock dropped. After the first failure, the rest are only released,
// and that first failure's status is returned.
ems_status _emsSession_reInitMulticastConsumers(_emsSession* s) {
  static const char* kFn = "_emsSession_reInitMulticastConsumers";
  _emsConnection* conn = s->_connection;
  std::vector<_emsMsgConsumer*> multicast;
  {
    std::lock_guard<_emsMutex> g(s->localLock);
    for (_emsMsgConsumer* c : s->consumers) {
      if (c->createdAsMulticast && !c->closed) {
        _emsObjectId_Retain(c);
        multicast.push_back(c);
      }
    }
  }
  ems_status result = EMS_OK;
  for (_emsMsgConsumer* c : multicast) {
    // Skipped consumers still give back the reference taken while collecting them.
    if (result != EMS_OK || s->closed || c->closed || conn->closed || conn->link == nullptr) {
      _emsObjectId_ReleaseEx(c, false);
      continue;
    }
    // Cleared per consumer, so one consumer's error text does not carry into the next.
    _emsLocalErrorStorage_Clear();
    // The new server gives the consumer's multicast configuration again.
    const int32_t rid = _ems_GetResponseID();
    emsMsgRecord* req = nullptr;
    emsMsgRecord* reply = nullptr;
    ems_status st = _emsMsg_createWithTypeRidPriority(&req, kFrameMulticastConfigRequest, rid, 9);
    if (st == EMS_OK) st = ReqSetLong(req, "consid", c->consid);
    if (st == EMS_OK) st = ReqSetLong(req, "sessid", s->sessid);
    if (st == EMS_OK) {
      st = _emsClientLink_sendRequestEx(conn->link, req, nullptr, rid, conn->requestTimeout, nullptr, nullptr, true,
                                        true, &reply);
    }
    _emsMsg_release(req);
    // A successful wait that produced no reply counts as a lost connection.
    if (st == EMS_OK && reply == nullptr) st = EMS_SERVER_NOT_CONNECTED;
    int64_t err = 0;
    // A non-OK reply with "err" 3 is not a failure: the consumer stays open over TCP and `result`
    // is unchanged.
    if (st == EMS_OK && reply->type != kFrameResponseOk && ReplyGetLong(reply, "err", &err) == EMS_OK && err == 3) {
      // Not a multicast topic any more: the consumer goes on over TCP.
      TraceConsumer(conn, "Consumer initialized to an invalid multicast topic.  connid=%lld sessid=%lld consid=%lld", s,
                    c);
      c->isMulticast = false;
      c->createdAsMulticast = false;
      _emsMsgConsumer_releaseMulticast(c);
    } else {
      // Any other non-OK reply becomes a failure. If the reply maps to EMS_OK, EMS_EXCEPTION is
      // used instead, so a non-OK reply never passes as success.
      if (st == EMS_OK && reply->type != kFrameResponseOk) {
        std::string text;
        st = ReplyToStatus(reply, &text);
        if (st == EMS_OK) st = EMS_EXCEPTION;
      }
      // The configuration reply becomes the set-up's `config`, which rewrites it as the daemon
      // request. It is still released once below.
      if (st == EMS_OK) st = _emsSession_setUpMulticastConsumer(s, c, reply, kFn);
      if (st == EMS_OK && c->isMulticast) {
        // The receive that was running goes on on the daemon.
        bool receiving = false;
        int32_t cactid = 0;
        {
          // The receive state and id are read together under consLock, so the daemon is told the
          // id of the receive that is actually pending.
          std::lock_guard<_emsMutex> g(c->consLock);
          receiving = c->receiving;
          cactid = c->receiveId;
        }
        if (receiving) _emsSession_sendToMulticastDaemon(s, c, kFrameMdConsumerStart, cactid);
      }
    }
    _emsMsg_release(reply);
    if (st != EMS_OK) {
      if (int target = conn->traceTarget.load(); target != 0) {
        _emsClientTrace(target,
                        "Consumer multicast failure occurred during failover. connid=%lld sessid=%lld consid=%lld "
                        "reason=%s",
                        static_cast<long long>(conn->connid), static_cast<long long>(s->sessid),
                        static_cast<long long>(c->consid), emsStatus_GetText(st));
      }
      _emsConnection_traceMulticastEvent(conn, "Exception", st, "Error re-initializing multicast consumer during failover");
      // A consumer that cannot be re-initialised is closed rather than left half on multicast.
      _emsMsgConsumer_close(c);
      result = st;
    }
    _emsObjectId_ReleaseEx(c, false);
  }
  return result;
}

// The frame has response id 0 and priority 4 and no reply is awaited. With no daemon link nothing
// is sent, and send failures are not reported.
void _emsSession_sendToMulticastDaemon(_emsSession* s, _emsMsgConsumer* c, int32_t type, int32_t cactid) {
  _emsClientLink* link = _emsConnection_getMulticastDaemonLink(s->_connection);
  if (link == nullptr) return;
  emsMsgRecord* req = nullptr;
  ems_status st = _emsMsg_createWithTypeRidPriority(&req, type, 0, 4);
  if (st == EMS_OK) st = ReqSetLong(req, "sessid", s->sessid);
  if (st == EMS_OK) st = ReqSetLong(req, "consid", c->consid);
  // Only the receive-start frame carries the receive id.
  if (st == EMS_OK && type == kFrameMdConsumerStart) st = ReqSetInt(req, "cactid", cactid);
  if (st == EMS_OK) _emsClientLink_sendEx(link, req, nullptr, 4, 2, false);
  _emsMsg_release(req);
  _emsClientLink_release(link);
}

// `mdRetained` is cleared under consLock, so only one caller releases a given retain and a second
// call returns early. The release itself runs outside the lock.
void _emsMsgConsumer_releaseMulticast(_emsMsgConsumer* c) {
  uint64_t generation = 0;
  {
    std::lock_guard<_emsMutex> g(c->consLock);
    if (!c->mdRetained) return;
    c->mdRetained = false;
    generation = c->mdGeneration;
  }
  _emsConnection_releaseMulticastDaemonConnection(c->_session->_connection, generation);
}

}  // namespace ems
