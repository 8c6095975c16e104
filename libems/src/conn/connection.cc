/*
 * Makes and runs connections to the server: creation from a factory with rounds of connect
 * attempts over a list of server URLs, the login, a fault-tolerant switch to another listed server
 * when the link drops, the close, and the flat C entry points for factories and connections. The
 * server link calls back on its reader thread through the handler of
 * _emsConnection_serverLinkHandler. Frames go to _emsConnection_processMessage, a lost link goes
 * to OnDisconnected, and a switch goes to OnReconnect and _emsConnection_reconnect. Each open
 * connection sits in a process-wide list with one reference, and a single checker thread scans
 * that list for servers that stopped sending. Control requests register their response id in
 * connectionRequests, so a loss or a close can wake them. A close marks the connection closed
 * under connLock before it empties the sessions and temporary destinations.
 */
#include "conn/connection.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "conn/mcast.h"
#include "conn/props.h"
#include "conn/scramble.h"
#include "consumer/consumer.h"
#include "core/error.h"
#include "core/frame.h"
#include "core/library.h"
#include "ems/error_context.h"
#include "sys/client_lock.h"
#include "sys/clock.h"
#include "sys/env.h"
#include "sys/net.h"
#include "sys/thread.h"
#include "trace/trace.h"

namespace ems {
namespace {

// The failure text used when the last connect attempt was ended by its time-out thread.
constexpr const char* kTimeoutText = "Failed to initialize connection before timeout";


// ----- link callbacks (reader thread) -----

ems_status ProcessMessage(void* owner, const uint8_t* frame, uint32_t length);
void OnDisconnected(void* owner, bool closed_by_owner, ems_status status);
// Switch hook of the link. It returns 1 when a listed server took the connection over and 0 when
// none did.
int OnReconnect(void* owner) {
  auto* conn = static_cast<_emsConnection*>(owner);
  // The daemon part belongs to the server that went; the new server sets it up again.
  _emsConnection_closeMd(conn, _emsMdClose::kServerGone, false);
  if (_emsConnection_reconnect(conn) != EMS_OK) return 0;
  // Multicast consumers are set up again on their own thread only when the client and the new
  // server both allow multicast and at least one such consumer exists.
  if (conn->multicastEnabled && conn->serverMcastEnabled && _emsConnection_hasMulticastConsumer(conn)) {
    _emsConnection_startReInitThread(conn);
  }
  return 1;
}

// Always answers true. The text is the switch refusal's cause if one was recorded, else the text
// for closedReason.
bool TerminatedTextCb(void* owner, std::string* out) {
  *out = _emsConnection_getTerminatedText(static_cast<_emsConnection*>(owner));
  return true;
}
// Reference hooks the link calls with handlerObj. They go through the object registry like every
// other holder of the connection.
void RetainCb(void* owner) { _emsObjectId_Retain(static_cast<_emsConnection*>(owner)); }
void ReleaseCb(void* owner) { _emsObjectId_ReleaseEx(static_cast<_emsConnection*>(owner), false); }

}  // namespace

// Every callback receives `conn` as its owner. TryUrl passes a fresh copy of this handler to each
// link it creates.
_emsLinkEventHandler _emsConnection_serverLinkHandler(_emsConnection* conn) {
  _emsLinkEventHandler h;
  h.handlerObj = conn;
  h.onEventDisconnected = OnDisconnected;
  h.onEventProcessMessage = ProcessMessage;
  h.onEventReconnect = OnReconnect;
  h.getTerminatedText = TerminatedTextCb;
  h.retainObj = RetainCb;
  h.releaseObj = ReleaseCb;
  return h;
}

namespace {

// Stores server time minus local time, and treats a gap of at most 100 ms either way as no gap.
// Example: svrutc 1000250 against a local 1000000 gives 250; against a local 1000080 it gives 0. A
// reply without svrutc leaves the offset as it was.
void UpdateUtcOffset(_emsConnection* conn, emsMsgRecord* m) {
  int64_t server = 0;
  if (ReplyGetLong(m, "svrutc", &server) != EMS_OK) return;
  int64_t diff = server - _ems_GetCurrentTimeMilliseconds();
  conn->UTCoffset = diff >= -100 && diff <= 100 ? 0 : diff;
}

ems_status ProcessMessage(void* owner, const uint8_t* frame, uint32_t length) {
  auto* conn = static_cast<_emsConnection*>(owner);
  // Link type 0 marks the server link. The multicast daemon's link passes 1 to
  // _emsConnection_processMessage.
  return _emsConnection_processMessage(conn, conn->link, 0, frame, length);
}

// Two cases. When the owner closed the link, only the connection's control requests are woken.
// When the link was lost, the whole connection is closed from this reader thread.
void OnDisconnected(void* owner, bool closed_by_owner, ems_status) {
  auto* conn = static_cast<_emsConnection*>(owner);
  if (closed_by_owner) {
    std::lock_guard<_emsMutex> g(conn->connectionRequestsLock);
    _emsClientLink_pushConnectionRequests(conn->link, kResponseLinkClosed, &conn->connectionRequests);
    return;
  }
  _emsConnection_closeMd(conn, _emsMdClose::kServerGone, false);
  // The extra reference keeps the connection alive through _emsConnection_close, which drops the
  // sessions and the open-list reference.
  _emsObjectId_Retain(conn);
  // `closing` is set before the waiters are woken. A ControlRequest that starts later is refused
  // under connectionRequestsLock, and one that is woken reports "Connection is closed".
  conn->closing = true;
  {
    std::lock_guard<_emsMutex> g(conn->connectionRequestsLock);
    _emsClientLink_pushConnectionRequests(conn->link, kResponseConnectionLost, &conn->connectionRequests);
  }
  // With disconnected=true the close does not destroy the link, because that would join the reader
  // thread this callback runs on.
  _emsConnection_close(conn, true);
  // Whatever else still waits on this link (a user's close that was under way, for one) wakes too:
  // no reply can come any more.
  _emsClientLink_pushRequests(conn->link, kResponseLinkClosed);
  _emsObjectId_ReleaseEx(conn, false);
}

// ----- login -----

// `qcstate`: the sessions' state for a fault-tolerant switch (none for the first connect).
ems_status DoInitMsg(_emsConnection* conn, emsMsgRecord** reply, _emsStream* qcstate = nullptr) {
  // The login request with priority 4. Any failure to build or send it ends the attempt, and `req`
  // is released on every path after it was created.
  emsMsgRecord* req = nullptr;
  ems_status st = _emsMsg_createWithTypeRidPriority(&req, kFrameInitConnection, _ems_GetResponseID(), 4);
  if (st != EMS_OK) return st;
  const std::string host = _emsConnection_localHostName();
  if (st == EMS_OK) st = ReqSetShort(req, "major", 8);
  if (st == EMS_OK) st = ReqSetShort(req, "minor", 6);
  if (st == EMS_OK) st = ReqSetShort(req, "update", 0);
  if (st == EMS_OK) st = ReqSetShort(req, "vbuild", 4);
  if (st == EMS_OK) st = ReqSetString(req, "cltype", "C");
  // An empty user name logs in as "anonymous".
  if (st == EMS_OK) st = ReqSetString(req, "user", conn->userName.empty() ? "anonymous" : conn->userName.c_str());
  // "conft" is true exactly when the connection was given more than one URL.
  if (st == EMS_OK) st = ReqSetBool(req, "conft", conn->urls.size() > 1);
  if (st == EMS_OK) st = ReqSetBool(req, "newtmp", conn->newTempDests.load());
  // "mc_enabled" is sent only when set; a client with multicast off leaves it out.
  if (st == EMS_OK && conn->multicastEnabled) st = ReqSetBool(req, "mc_enabled", true);
  if (st == EMS_OK && qcstate != nullptr) {
    // A switch: the new server restores the connection. This client makes no transacted
    // sessions, so there is never a "txok" list.
    st = ReqSetBool(req, "cstarted", conn->started.load());
    if (st == EMS_OK) {
      st = ReqSetBytes(req, "qcstate", _emsStream_getBuffer(qcstate),
                       static_cast<int32_t>(_emsStream_getPosition(qcstate)));
    }
    // Keys are numbered per kind in the map's name order. Example: queues "a" and "c" and topic
    // "b" give tmpq0=a, tmpt0=b, tmpq1=c.
    if (st == EMS_OK && conn->newTempDests) {
      // The temporary destinations live on: the new server creates them again.
      std::lock_guard<_emsMutex> g(conn->tempDestsLock);
      int queues = 0, topics = 0;
      for (auto& [name, d] : conn->tempDests) {
        const std::string key =
            d->destType == EMS_QUEUE ? "tmpq" + std::to_string(queues++) : "tmpt" + std::to_string(topics++);
        if (st == EMS_OK) st = ReqSetString(req, key.c_str(), name.c_str());
      }
    }
  }
  // The password is stored mangled by _ems_ManglePassword and is sent only when non-empty.
  if (st == EMS_OK && !conn->password.empty()) {
    st = ReqSetBytes(req, "pass", conn->password.data(), static_cast<int32_t>(conn->password.size()));
  }
  if (st == EMS_OK && !conn->clientID.empty()) st = ReqSetString(req, "clid", conn->clientID.c_str());
  if (st == EMS_OK) st = ReqSetInt(req, "ctype", 0);
  if (st == EMS_OK && !host.empty()) st = ReqSetString(req, "host", host.c_str());
  // "conid" is 0 before the first successful login, so only a switch sends it.
  if (st == EMS_OK && conn->connid != 0) st = ReqSetLong(req, "conid", conn->connid);
  if (st == EMS_OK) st = ReqSetLong(req, "cltutc", _ems_GetCurrentTimeMilliseconds());
  // On success `*reply` is the caller's to release. The request is released below whether or not
  // the send worked.
  if (st == EMS_OK) st = _emsClientLink_syncSendRequest(conn->link, req, reply);
  _emsMsg_release(req);
  return st;
}

// Assigns only a changed value: a switch parses its login reply on the reader thread while other
// threads read these fields, which then keep the values they had.
template <class T, class V>
void Update(T& field, V value) {
  // Compares first, so a field that already holds the value is never written.
  if (field != static_cast<T>(value)) field = static_cast<T>(value);
}

// Reads the login reply into the connection. Version, major, minor and update are required, and a
// connection id of 0 fails the login. Every other field is optional and keeps its current value
// when absent.
ems_status ParseInitReply(_emsConnection* conn, emsMsgRecord* reply) {
  int64_t v = 0;
  bool b = false;
  if (ReplyGetLong(reply, "ctrc", &v) == EMS_OK) conn->traceTarget = static_cast<int16_t>(v);
  if (ReplyGetBool(reply, "ctrmillis", &b) == EMS_OK) _emsTrace_SetDoMillis(b);
  UpdateUtcOffset(conn, reply);
  bool mc = false;
  // A reply without "mc_enabled" counts as a server without multicast.
  if (ReplyGetBool(reply, "mc_enabled", &mc) != EMS_OK) mc = false;
  conn->serverMcastEnabled = mc;
  {
    // A server without multicast feeds the multicast consumers over TCP.
    std::lock_guard<_emsMutex> g(conn->consumersLock);
    // Only consumers created as multicast follow the server's flag. On a later switch to a server
    // with multicast, they go back to multicast.
    for (auto& [id, c] : conn->consumers) {
      if (c->createdAsMulticast) c->isMulticast = mc;
    }
  }
  std::string version;
  int64_t major = 0, minor = 0, update = 0, build = 0;
  ems_status st = ReplyGetString(reply, "version", &version);
  if (st == EMS_OK) st = ReplyGetLong(reply, "major", &major);
  if (st == EMS_OK) st = ReplyGetLong(reply, "minor", &minor);
  if (st == EMS_OK) st = ReplyGetLong(reply, "update", &update);
  // A missing required field leaves "<unknown>" as the server version and fails the attempt with
  // that field's status.
  if (st != EMS_OK) {
    conn->server_version = "<unknown>";
    _emsLocalErrorString_Write("_emsConnection_parseInitReplyMsg", "%s", emsStatus_GetText(st));
    return st;
  }
  // The build number is optional and stays 0 when absent.
  ReplyGetLong(reply, "vbuild", &build);
  if (ReplyGetBool(reply, "compc", &b) == EMS_OK) Update(conn->compliantConsumers, b);
  Update(conn->server_version, version);
  Update(conn->server_version_major, major);
  Update(conn->server_version_minor, minor);
  Update(conn->server_version_update, update);
  Update(conn->server_version_build, build);
  // A switch reply without "conid" keeps the earlier id. A first login without one fails just
  // below.
  if (ReplyGetLong(reply, "conid", &v) == EMS_OK) Update(conn->connid, v);
  if (conn->connid == 0) {
    _emsLocalErrorString_Write("_emsConnection_parseInitReplyMsg", "Invalid server response, no connection id.");
    return EMS_INVALID_CONNECTION;
  }
  // Example: connid 42 names the link "Server-42".
  _emsClientLink_setLinkId(conn->link, "Server-" + std::to_string(conn->connid));
  _emsClientLink_setType(conn->link, 0);
  if (ReplyGetLong(reply, "pit", &v) == EMS_OK) Update(conn->pingInterval, v);
  int64_t shbc = 0, ctms = 0;
  // Both values are needed together. Otherwise they keep the zeros that _emsConnection_reconnect
  // set, or their initial values, and the checker skips the connection.
  if (ReplyGetLong(reply, "shbc", &shbc) == EMS_OK && ReplyGetLong(reply, "ctms", &ctms) == EMS_OK) {
    conn->serverHeartbeatClient = static_cast<int32_t>(shbc);
    conn->clientTimeoutServer = static_cast<int32_t>(ctms);
  }
  // The control request time-out is set to 60000 ms whatever the reply holds.
  Update(conn->requestTimeout, 60000);
  if (ReplyGetBool(reply, "secure", &b) == EMS_OK) Update(conn->secure, b);
  if (ReplyGetBool(reply, "pfc", &b) == EMS_OK) Update(conn->flowControl, b);
  if (ReplyGetBool(reply, "ctd", &b) == EMS_OK) Update(conn->compliantTempDests, b);
  if (ReplyGetLong(reply, "npsmd", &v) == EMS_OK) Update(conn->npsend_mode, v);
  if (ReplyGetLong(reply, "maxcmsg", &v) == EMS_OK) Update(conn->maxMsgSize, v);
  if (ReplyGetBool(reply, "j20dc", &b) == EMS_OK) Update(conn->jms20CompliantDeliveryCount, b);
  bool newtmp = false;
  if (ReplyGetBool(reply, "newtmp", &newtmp) != EMS_OK) newtmp = false;
  // exchange() lets only the first server without "newtmp" drop the kept destinations. Their
  // references are released outside tempDestsLock.
  if (!newtmp && conn->newTempDests.exchange(false)) {
    // This server does not restore temporary destinations: stop keeping them.
    std::map<std::string, _emsDestination*> dropped;
    {
      std::lock_guard<_emsMutex> g(conn->tempDestsLock);
      dropped.swap(conn->tempDests);
    }
    for (auto& [name, d] : dropped) _emsDestination_Release(d);
  }
  return EMS_OK;
}

// Answers 0 for a missing hash or property. Its callers treat 0 like any non-positive value and
// keep their default.
int64_t FactoryLong(_emsPropertyHash* props, const char* name) {
  int64_t v = 0;
  if (props == nullptr || _emsProperty_getLong(props, name, &v) != EMS_OK) return 0;
  return v;
}

// ----- open connections and the heartbeat checker -----

_emsMutex& ConnGlobalLock() {
  // Allocated once and never freed, so the lock outlives the static destructors of the process.
  static _emsMutex* m = new _emsMutex();
  return *m;
}
// Each entry holds one reference, taken in AddOpenConnection and given back in
// RemoveOpenConnection.
std::vector<_emsConnection*> g_connections;  // guarded by ConnGlobalLock; one reference each
_emsClientThread* g_checker = nullptr;       // guarded by ConnGlobalLock

// One pass: drops the server link of every connection whose server stayed silent for its
// client time-out. The reader then meets the closed socket and reports the loss.
ems_status CheckerPass(void*) {
  // The list is copied with a reference per connection. Sockets are then shut without holding
  // ConnGlobalLock, which RemoveOpenConnection also takes.
  std::vector<_emsConnection*> copy;
  {
    std::lock_guard<_emsMutex> g(ConnGlobalLock());
    for (_emsConnection* c : g_connections) {
      _emsObjectId_Retain(c);
      copy.push_back(c);
    }
  }
  for (_emsConnection* c : copy) {
    _emsClientLink* link = nullptr;
    // Closed connections and connections without both heartbeat values are skipped.
    if (!c->closed && c->serverHeartbeatClient > 0 && c->clientTimeoutServer > 0) {
      std::lock_guard<_emsMutex> g(c->connLock);
      // Read under connLock, with its own reference, so a link that _emsConnection_close is
      // destroying is never used.
      if (!c->linkDestroyed && c->link != nullptr) {
        link = c->link;
        _emsClientLink_retain(link);
      }
    }
    if (link != nullptr) {
      // The client time-out is in seconds. Example: clientTimeoutServer 5 gives a limit of 5000 ms
      // since the link's last activity.
      const int64_t limit = int64_t{c->clientTimeoutServer} * 1000;
      _emsClientLink* daemon = _emsConnection_getMulticastDaemonLink(c);
      if (_emsClientLink_isConnected(link) && MonotonicMilliseconds() - link->lastActiveTime.load() >= limit) {
        // The reason is set before the shutdown, so the lost-link text names missing heartbeats.
        c->closedReason = EMS_CLOSED_TIMEOUT;
        _emsClientLink_shutdownSocket(link);
        _emsClientLink_shutdownSocket(daemon);
      } else if (daemon != nullptr && MonotonicMilliseconds() - daemon->lastActiveTime.load() >= limit) {
        _emsClientLink_shutdownSocket(daemon);  // a silent daemon goes the same way
      }
      _emsClientLink_release(daemon);
      _emsClientLink_release(link);
    }
    _emsObjectId_ReleaseEx(c, false);
  }
  return EMS_OK;
}

// Starts the heartbeat checker when `conn` asks for heartbeats and it does not run yet.
void StartChecker(_emsConnection* conn) {
  std::lock_guard<_emsMutex> g(ConnGlobalLock());
  if (g_checker == nullptr && conn->serverHeartbeatClient > 0 && conn->clientTimeoutServer > 0) {
    if (_emsClientThread_create(&g_checker, CheckerPass, nullptr, false, 1.0) != EMS_OK) return;
    _emsClientThread_setName(g_checker, "EMS Connection Checker");
    if (_emsClientThread_start(g_checker) != EMS_OK) {
      _emsClientThread_destroy(g_checker);
      g_checker = nullptr;
    }
  }
}

// The list takes its own reference before the checker may see the connection.
void AddOpenConnection(_emsConnection* conn) {
  {
    std::lock_guard<_emsMutex> g(ConnGlobalLock());
    _emsObjectId_Retain(conn);
    g_connections.push_back(conn);
  }
  StartChecker(conn);
}

// Safe to call twice: the second call finds nothing and releases nothing. The checker is stopped
// and destroyed when the last listed connection leaves.
void RemoveOpenConnection(_emsConnection* conn) {
  bool listed = false;
  _emsClientThread* stop = nullptr;
  {
    std::lock_guard<_emsMutex> g(ConnGlobalLock());
    auto it = std::find(g_connections.begin(), g_connections.end(), conn);
    if (it != g_connections.end()) {
      g_connections.erase(it);
      listed = true;
    }
    if (g_connections.empty()) std::swap(stop, g_checker);
  }
  if (stop != nullptr) {
    _emsClientThread_interrupt(stop, nullptr, nullptr, true);  // outside the lock its pass takes
    _emsClientThread_destroy(stop);
  }
  if (listed) _emsObjectId_ReleaseEx(conn, false);
}

// One attempt on one URL: link, connect, login. The link stays in conn->link on success.
ems_status TryUrl(_emsConnection* conn, const _emsURL& url, bool* timed_out) {
  *timed_out = false;
  // Clears the thread's error storage, so a text from an earlier URL does not stay behind for this
  // one.
  _emsLocalErrorStorage_Clear();
  // The link of a failed earlier attempt is destroyed before a new one is made for this URL.
  if (conn->link != nullptr) {
    _emsClientLink_destroy(conn->link);
    conn->link = nullptr;
  }
  ems_status st = _emsClientLink_create(_emsConnection_serverLinkHandler(conn), url, &conn->link);
  if (st != EMS_OK) return st;
  _emsClientLink_setUserNamePassword(conn->link, conn->userName, conn->password);
  // The link may reconnect only when a switch has other servers to go to.
  _emsClientLink_setReconnect(conn->link, conn->urls.size() > 1);
  st = _emsConnection_timedAttempt(conn->link, conn->connectAttemptTimeout, "EMS Connect Timeout Thread", false,
                                   [&] {
                                     ems_status a = _emsClientLink_connect(conn->link);
                                     emsMsgRecord* reply = nullptr;
                                     if (a == EMS_OK) a = DoInitMsg(conn, &reply);
                                     // A refusing reply turns into its status. EMS_NOT_PERMITTED
                                     // is reported as EMS_SECURITY_EXCEPTION.
                                     if (a == EMS_OK && reply->type != kFrameResponseOk) {
                                       std::string text;
                                       a = ReplyToStatus(reply, &text);
                                       if (a == EMS_NOT_PERMITTED) a = EMS_SECURITY_EXCEPTION;
                                       _emsLocalErrorString_Write("_emsConnection_create", "%s", text.c_str());
                                     }
                                     if (a == EMS_OK) a = ParseInitReply(conn, reply);
                                     _emsMsg_release(reply);
                                     return a;
                                   },
                                   timed_out);
  // The ping and the link's start come only after a successful login.
  if (st == EMS_OK) st = _emsClientLink_setPing(conn->link, conn->pingInterval);
  if (st == EMS_OK) st = _emsClientLink_start(conn->link);
  // On any failure the link is disconnected, destroyed and cleared, so conn->link is set only
  // after success.
  if (st != EMS_OK) {
    _emsClientLink_disconnect(conn->link);
    _emsClientLink_destroy(conn->link);
    conn->link = nullptr;
  }
  return st;
}

// The sessions' state for the new server's login. EMS_OK or the failing session's status.
ems_status CollectSessionState(_emsConnection* conn, _emsStream* qcstate) {
  // Each session writes its part into `qcstate`. After the first failure no other session is
  // asked, but every reference is still released.
  std::vector<_emsSession*> sessions = _emsConnection_retainSessions(conn);
  ems_status st = EMS_OK;
  for (_emsSession* s : sessions) {
    if (st == EMS_OK) st = _emsSession_onFTSwitch(s, qcstate);
    _emsObjectId_ReleaseEx(s, false);
  }
  return st;
}

// One switch attempt on `url`: reconnect the link, log in as a switch. `*cause` gets the "cause"
// text of a refusal that carries one.
ems_status TrySwitch(_emsConnection* conn, const _emsURL& url, _emsStream* qcstate, std::string* cause) {
  _emsLocalErrorStorage_Clear();
  // Without its time-out thread the attempt could hang on a silent server: skip this URL.
  bool timed_out = false;
  // need_thread=true: when the time-out thread cannot start, the attempt is not made and this URL
  // fails.
  ems_status st = _emsConnection_timedAttempt(
      conn->link, conn->reconnectAttemptTimeout, "EMS Connect Timeout Thread", true,
      [&] {
        ems_status a = _emsClientLink_reconnect(conn->link, url);
        emsMsgRecord* reply = nullptr;
        if (a == EMS_OK) a = DoInitMsg(conn, &reply, qcstate);
        if (a == EMS_OK && reply->type != kFrameResponseOk) {
          std::string text;
          a = ReplyToStatus(reply, &text);
          // An error reply whose status reads OK still fails the attempt.
          if (a == EMS_OK) a = EMS_EXCEPTION;
          // A non-empty cause ends the whole switch in _emsConnection_reconnect. No other URL or
          // round is tried after it.
          if (ReplyGetString(reply, "cause", cause) != EMS_OK) cause->clear();
          _emsLocalErrorString_Write("_emsConnection_reconnect", "%s", text.c_str());
        }
        if (a == EMS_OK) a = ParseInitReply(conn, reply);
        _emsMsg_release(reply);
        return a;
      },
      &timed_out);
  // A failed attempt closes its socket, so the next URL starts from a closed link.
  if (st != EMS_OK) _emsClientLink_closeSocket(conn->link);
  return st;
}

}  // namespace

// Runs from OnReconnect. It tries the other listed servers for up to reconnect_attempt_count
// rounds and logs in to the first one that accepts, carrying the sessions' state across.
ems_status _emsConnection_reconnect(_emsConnection* conn) {
  static const char* kFn = "_emsConnection_reconnect";
  _emsObjectId_Retain(conn);
  // The checker leaves the connection alone until the next login sets these again.
  conn->serverHeartbeatClient = 0;
  conn->clientTimeoutServer = 0;
  const int32_t count = static_cast<int32_t>(conn->urls.size());
  // A single URL has no server to switch to, so the loop below never runs.
  ems_status st = count > 1 ? EMS_OK : EMS_SERVER_NOT_CONNECTED;
  _emsStream* qcstate = nullptr;
  if (st == EMS_OK) {
    qcstate = _emsStream_create(256);
    // The state is collected once and reused for every attempt. A failure here means no attempt is
    // made.
    st = qcstate == nullptr ? EMS_NO_MEMORY : CollectSessionState(conn, qcstate);
    if (st != EMS_OK) {
      _emsLocalErrorString_Write("_emsConnection_handleReconnectSessions", "%s", emsStatus_GetText(st));
      st = EMS_SERVER_NOT_CONNECTED;
    }
  }
  int32_t in_use = 0;
  {
    std::lock_guard<_emsMutex> g(conn->connLock);
    // urlIndex is read under connLock because GetActiveURL reads it from other threads.
    in_use = conn->urlIndex;
  }
  bool switched = false;
  std::string cause;
  for (int32_t attempt = 1; st == EMS_OK && !switched && cause.empty() && attempt <= conn->reconnect_attempt_count;
       ++attempt) {
    // The delay plus 0 to 99 ms of jitter. It comes before every round, the first included.
    // Example: a 500 ms delay sleeps 500 to 599 ms.
    _ems_Sleep(conn->reconnect_attempt_delay + _ems_rand() % 100);
    // The servers after the one in use first, wrapping at the end; the one in use last.
    for (int32_t step = 1; step <= count && !switched && cause.empty(); ++step) {
      // Stops the round as soon as the owner's close marks the link closing.
      if (_emsClientLink_isClosing(conn->link)) break;  // the owner closes meanwhile
      // Example: three URLs with index 1 in use are tried in the order 2, 0, 1.
      const int32_t index = (in_use + step) % count;
      if (TrySwitch(conn, conn->urls[index], qcstate, &cause) != EMS_OK) continue;
      switched = true;
      std::lock_guard<_emsMutex> g(conn->connLock);
      conn->urlIndex = index;
    }
  }
  _emsStream_destroy(qcstate);
  if (switched) {
    _emsClientLink_setPing(conn->link, conn->pingInterval);
    // Requests in flight: those sent with resend go again to the new server, the others fail.
    _emsClientLink_pushRequests(conn->link, kResponseFtSwitch);
    // The new login may bring heartbeat values while no checker runs.
    StartChecker(conn);
    // Consumer closes that the old server did not answer go to the new one.
    std::vector<_emsSession*> sessions = _emsConnection_retainSessions(conn);
    for (_emsSession* s : sessions) {
      _emsSession_resendPendingCloseConsumerRequests(s);
      _emsObjectId_ReleaseEx(s, false);
    }
  } else {
    if (!cause.empty()) {
      std::lock_guard<_emsMutex> g(conn->connLock);
      // Kept as the connection's terminated text, which _emsConnection_getTerminatedText returns
      // before any other.
      conn->closedReasonString = cause;
    }
    _emsLocalErrorString_Write(kFn, "%s", emsStatus_GetText(EMS_SERVER_NOT_CONNECTED));
  }
  _emsObjectId_ReleaseEx(conn, false);
  return switched ? EMS_OK : EMS_SERVER_NOT_CONNECTED;
}

namespace {

}  // namespace

ems_status _emsConnection_processMessage(_emsConnection* conn, _emsClientLink* link, int32_t link_type,
                                         const uint8_t* frame, uint32_t length) {
  // A frame needs at least its header and one type byte.
  if (length < kEmsFrameHeaderSize + 1) return EMS_MSG_EOF;
  const uint8_t type = frame[kEmsFrameHeaderSize];
  // Daemon status frames are handled before processLock is taken, and only from the daemon link
  // (type 1).
  if (type == kFrameMulticastDaemonStatus) {
    // Passed on to the server, which may wait for the server link during a switch: one frame of
    // the daemon must not hold up the server's own.
    if (link_type == 1) _emsConnection_processMulticastStatus(conn, frame, length);
    return EMS_OK;
  }
  // processLock lets one frame at a time be handled, whether it came from the server link or the
  // daemon link.
  std::lock_guard<_emsMutex> g(conn->processLock);
  switch (type) {
    case kFrameResponseOk:
    case kFrameResponseErr: {
      // The response id is the 4 bytes after the type, most significant first. Example: 00 00 01
      // 02 gives 258.
      if (length < kEmsFrameHeaderSize + 5) return EMS_MSG_EOF;
      const uint8_t* p = frame + kEmsFrameHeaderSize + 1;
      int32_t rid = static_cast<int32_t>((uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) |
                                         (uint32_t{p[2]} << 8) | uint32_t{p[3]});
      emsMsgRecord* reply = nullptr;
      // A bare OK of exactly header plus 5 bytes is built directly, without parsing the frame.
      ems_status st = type == kFrameResponseOk && length == kEmsFrameHeaderSize + 5
                          ? _emsMsg_createWithTypeRidPriority(&reply, kFrameResponseOk, rid, 4)
                          : _emsMsg_CreateFromBytes(&reply, frame, length);
      if (st != EMS_OK) return st;
      // Only a positive response id is matched to a waiting request. The reply is released here
      // either way.
      if (rid > 0) _emsClientLink_processResponse(link, reply, rid);
      _emsMsg_release(reply);
      return EMS_OK;
    }
    case kFrameFlowRequest:
      _emsClientLink_sendFlowResponse(link);
      return EMS_OK;
    case kFrameAsyncClientCmd: {
      // Commands are taken only from the server link.
      if (link_type != 0) return EMS_OK;
      emsMsgRecord* cmd = nullptr;
      if (_emsMsg_CreateFromBytes(&cmd, frame, length) != EMS_OK) {
        std::fprintf(stderr, "_ASYNC_CLIENT_CMD_, Invalid message!\n");
        return EMS_OK;
      }
      int64_t trace = 0;
      // The daemon gets the command only when it carries a trace target.
      if (ReplyGetLong(cmd, "ctrc", &trace) == EMS_OK) {
        conn->traceTarget = static_cast<int16_t>(trace);
        // The daemon traces to the same place.
        _emsConnection_forwardCommandToMd(conn, frame, length);
      }
      UpdateUtcOffset(conn, cmd);
      _emsMsg_release(cmd);
      return EMS_OK;
    }
    case kFrameMdStats:
      if (link_type == 1) _emsConnection_processMDaemonStats(conn, frame, length);
      return EMS_OK;
    case kFrameBytesMsg:
    case kFrameStreamMsg:
    case kFrameTextMsg:
    case kFrameObjectMsg:
    case kFrameMapMsg:
    case kFrameDataMsg:
      // Message frames of either link go to dispatch with their link type.
      return _emsConnection_dispatchMessage(conn, frame, length, link_type);
    default:
      // Fault-tolerance information and unknown types are dropped.
      return EMS_OK;
  }
}

// Looked up once per process. An empty name when the lookup fails makes DoInitMsg leave "host"
// out.
std::string _emsConnection_localHostName() {
  static const std::string name = [] {
    // 129 bytes while at most 128 are offered, so the name stays terminated.
    char buf[129] = {};
    return _ems_GetHostName(buf, 128) == 1 ? std::string(buf) : std::string();
  }();
  return name;
}

namespace {

// Waits on info->lock until the attempt ends or the time runs out. When time runs out while the
// attempt still runs, it records EMS_EXCEPTION and shuts the socket, so the blocked connect or
// login returns.
void* ConnectTimeoutMain(void* arg) {
  auto* info = static_cast<_emsConnAttemptInfo*>(arg);
  _emsCurrentThread_SetName(info->threadName);
  info->lock.Lock();
  while (!info->connectComplete && !info->stopped) {
    if (info->lock.WaitTimeout(info->seconds) == EMS_TIMEOUT) {
      if (!info->connectComplete && !info->stopped) {
        info->exception = EMS_EXCEPTION;
        _emsClientLink_shutdownSocket(info->link);
      }
      break;
    }
  }
  info->lock.Unlock();
  return nullptr;
}

}  // namespace

// Example: 2500 ms becomes a wait of 2.5 s.
ems_status _emsConnection_startConnectTimeoutThread(_emsConnAttemptInfo* info, _emsClientLink* link,
                                                    int32_t timeout_ms, const char* thread_name,
                                                    _emsThread** thread) {
  *thread = nullptr;
  info->seconds = timeout_ms / 1000.0;
  info->link = link;
  info->threadName = thread_name;
  return _emsThread_Create(thread, ConnectTimeoutMain, info);
}

// Wakes and joins the time-out thread. Answers true when that thread fired before the attempt
// ended; `exception` is read only after the join.
bool _emsConnection_notifyConnectTimeoutThread(_emsThread* thread, _emsConnAttemptInfo* info, bool completed) {
  info->lock.Lock();
  info->stopped = true;
  info->connectComplete = completed;
  info->lock.NotifyAll();
  info->lock.Unlock();
  _emsThread_Join(thread);
  _emsThread_Destroy(thread);
  return info->exception != EMS_OK;
}

// The time-out thread is used only for a positive time-out. A thread that fails to start is
// ignored unless need_thread is set.
ems_status _emsConnection_timedAttempt(_emsClientLink* link, int32_t timeout_ms, const char* thread_name,
                                       bool need_thread, const std::function<ems_status()>& attempt,
                                       bool* timed_out) {
  *timed_out = false;
  _emsConnAttemptInfo info;
  _emsThread* timeout_thread = nullptr;
  if (timeout_ms > 0) {
    const ems_status ts = _emsConnection_startConnectTimeoutThread(&info, link, timeout_ms, thread_name, &timeout_thread);
    if (ts != EMS_OK && need_thread) return ts;
  }
  // The link is told the time-out too, 0 included.
  _emsClientLink_setConnectAttemptTimeout(link, timeout_ms);
  ems_status st = attempt();
  // A fired time-out turns the result into EMS_EXCEPTION, even for an attempt that returned EMS_OK
  // after the socket was shut.
  if (timeout_thread != nullptr && _emsConnection_notifyConnectTimeoutThread(timeout_thread, &info, st == EMS_OK)) {
    *timed_out = true;
    st = EMS_EXCEPTION;
  }
  return st;
}

_emsConnection::~_emsConnection() {
  if (link != nullptr) _emsClientLink_destroy(link);
  // The mangled password bytes are overwritten before the memory is freed.
  std::fill(password.begin(), password.end(), 0);
}

// Builds a connection from the factory's settings and the library's, parses the URL list, then
// runs rounds of attempts over all URLs. It registers the connection only after a login succeeds.
ems_status _emsConnection_CreateWithFactory(_emsConnectionFactory* factory, const char* url_text, const char* user,
                                            const char* password, _emsConnection** out) {
  static const char* kFn = "_emsConnection_create";
  if (out == nullptr) return EMS_INVALID_ARG;
  ems_status st = _ems_Allocate();
  if (st != EMS_OK) return st;
  auto* conn = new (std::nothrow) _emsConnection();
  if (conn == nullptr) return EMS_NO_MEMORY;
  // Every failure after the allocation frees the unregistered connection through `fail`.
  auto fail = [&](ems_status status) {
    conn->Free();
    return status;
  };
  _emsPropertyHash* props = nullptr;
  {
    // The properties are cloned under the factory's lock, so later setter calls do not reach this
    // connection.
    std::lock_guard<_emsMutex> g(factory->flock);
    if (factory->properties != nullptr) _emsPropertyHash_clone(&props, factory->properties);
    conn->clientID = factory->clientID;
  }
  // A non-positive value keeps the current one.
  auto positive = [](int64_t v, int32_t current) { return v > 0 ? static_cast<int32_t>(v) : current; };
  // Defaults: 2 connect rounds, 500 ms apart, no time-out; 4 switch rounds, 500 ms apart, no
  // time-out.
  conn->connect_attempt_count = positive(FactoryLong(props, "ems.client.connect.attemptcount"), 2);
  conn->connect_attempt_delay = positive(FactoryLong(props, "ems.client.connect.attemptdelay"), 500);
  conn->connectAttemptTimeout = positive(FactoryLong(props, "ems.client.connect.attempt.timeout"), 0);
  conn->reconnect_attempt_count = positive(FactoryLong(props, "ems.client.reconnect.attemptcount"), 4);
  conn->reconnect_attempt_delay = positive(FactoryLong(props, "ems.client.reconnect.attemptdelay"), 500);
  conn->reconnectAttemptTimeout = positive(FactoryLong(props, "ems.client.reconnect.attempttimeout"), 0);
  bool mc_enabled = true;
  // Only an explicit false turns multicast off. A missing property leaves it on.
  if (_emsProperty_getBool(props, "ems.client.multicast.enabled", &mc_enabled) == EMS_OK && !mc_enabled) {
    conn->multicastEnabled = false;
  }
  const char* daemon = nullptr;
  if (_emsProperty_getString(props, "ems.client.multicast.daemon", &daemon) == EMS_OK && daemon != nullptr) {
    conn->multicastDaemon = daemon;
  }
  _emsPropertyHash_destroy(props);
  _emsx& lib = Settings();
  // Positive library settings override the factory's values.
  if (lib.multicastEnabled.load() == 0) conn->multicastEnabled = false;
  conn->connect_attempt_count = positive(lib.connectAttempts.load(), conn->connect_attempt_count);
  conn->connect_attempt_delay = positive(lib.connectAttemptDelay.load(), conn->connect_attempt_delay);
  conn->connectAttemptTimeout = positive(lib.connectAttemptTimeout.load(), conn->connectAttemptTimeout);
  conn->reconnect_attempt_count = positive(lib.reconnectAttempts.load(), conn->reconnect_attempt_count);
  conn->reconnect_attempt_delay = positive(lib.reconnectAttemptDelay.load(), conn->reconnect_attempt_delay);
  conn->reconnectAttemptTimeout = positive(lib.reconnectAttemptTimeout.load(), conn->reconnectAttemptTimeout);
  // Example: a delay of 100 ms becomes 250 ms. A delay of 0 stays 0.
  for (int32_t* delay : {&conn->connect_attempt_delay, &conn->reconnect_attempt_delay}) {
    if (*delay > 0 && *delay < 250) *delay = 250;
  }
  // Example: a time-out of 50 ms becomes 100 ms. 0 still means no time-out.
  for (int32_t* timeout : {&conn->connectAttemptTimeout, &conn->reconnectAttemptTimeout}) {
    if (*timeout > 0 && *timeout < 100) *timeout = 100;
  }

  // A null URL falls back to kDefaultServerUrl. An empty text is refused.
  std::string text = url_text != nullptr ? url_text : kDefaultServerUrl;
  if (text.empty()) {
    _emsLocalErrorString_Write(kFn, "%s", emsStatus_GetText(EMS_INVALID_NAME));
    return fail(EMS_INVALID_NAME);
  }
  st = _emsURL_parseMultiple(&conn->urls, text.c_str());
  // A list that parses as EMS_INVALID_NAME is replaced by the default URL list.
  if (st == EMS_INVALID_NAME) st = _emsURL_parseMultiple(&conn->urls, kDefaultServerUrl);
  if (st != EMS_OK) {
    _emsLocalErrorString_Write(kFn, "%s", emsStatus_GetText(st));
    return fail(st);
  }
  // Every URL of the list must use the first one's protocol.
  for (const _emsURL& u : conn->urls) {
    if (u.protocol != conn->urls[0].protocol) {
      _emsLocalErrorString_Write(kFn, "Illegal to use different protocols when multiple URLs are specified.");
      return fail(EMS_INVALID_PROTOCOL);
    }
  }
  conn->userName = user != nullptr ? user : "";
  // A null or empty password leaves conn->password empty, and no "pass" is sent.
  if (password != nullptr && password[0] != '\0') {
    st = _ems_ManglePassword(password, &conn->password);
    if (st != EMS_OK) {
      _emsLocalErrorString_Write(kFn, "%s", emsStatus_GetText(EMS_NO_MEMORY));
      return fail(EMS_NO_MEMORY);
    }
  }

  bool timed_out = false;
  std::string last_url;
  // Each round tries every URL in list order. On success urlIndex stays at the URL that connected.
  for (int32_t attempt = 1; attempt <= conn->connect_attempt_count; ++attempt) {
    for (conn->urlIndex = 0; conn->urlIndex < static_cast<int32_t>(conn->urls.size()); ++conn->urlIndex) {
      const _emsURL& url = conn->urls[conn->urlIndex];
      _emsURL_getFullURL(url, &last_url);
      st = TryUrl(conn, url, &timed_out);
      if (st == EMS_OK) {
        // The connection gets its handle only after the login. A registration failure frees it as
        // if the login had failed.
        st = _emsObjectId_Set(conn, nullptr);
        if (st != EMS_OK) return fail(st);
        AddOpenConnection(conn);
        *out = conn;
        return EMS_OK;
      }
      // Some statuses stop every further URL and round. Any other failure moves on to the next
      // URL.
      if (_emsConnection_endsAllAttempts(st)) break;
    }
    if (_emsConnection_endsAllAttempts(st)) break;
    if (attempt < conn->connect_attempt_count) {
      // No sleep after the last round. Example: a 500 ms delay waits 500 to 599 ms between rounds.
      _ems_Sleep(conn->connect_attempt_delay + _ems_rand() % 100);
    }
  }
  // Failure: one text for the whole creation.
  const std::string error = _emsConnection_lastErrorText(st);
  _emsLocalErrorString_Clear();
  // `timed_out` describes only the last attempt. TryUrl resets it for each URL.
  if (timed_out && conn->urls.size() == 1) {
    _emsLocalErrorString_Write(kFn, "%s", kTimeoutText);
    st = EMS_EXCEPTION;
  } else if (timed_out) {
    _emsLocalErrorString_Write(kFn, "Failed to connect to any server at: %s [Error: %s]", text.c_str(), kTimeoutText);
    st = EMS_SERVER_NOT_CONNECTED;
  } else if (conn->urls.size() > 1) {
    // With several URLs the text names the URL of the last attempt.
    _emsLocalErrorString_Write(kFn, "Failed to connect to any server at: %s [Error: %s: url that returned this status = %s]",
                               text.c_str(), error.c_str(), last_url.c_str());
  } else {
    _emsLocalErrorString_Write(kFn, "%s", error.c_str());
  }
  return fail(st);
}

// A null connection answers 0.
int64_t _emsConnection_getUTCoffset(_emsConnection* conn) { return conn == nullptr ? 0 : conn->UTCoffset.load(); }

// A switch refusal's cause wins; otherwise the close reason picks the text.
std::string _emsConnection_getTerminatedText(_emsConnection* conn) {
  {
    std::lock_guard<_emsMutex> g(conn->connLock);
    if (!conn->closedReasonString.empty()) return conn->closedReasonString;
  }
  switch (conn->closedReason.load()) {
    case EMS_CLOSED_USER: return "Connection closed by user";
    case EMS_CLOSED_TIMEOUT: return "Connection has been terminated due to missing server heartbeats";
    default: return "Connection has been terminated";
  }
}

// Kept only while the server restores temporary destinations. A second record with the same
// address is not stored and takes no reference.
void _emsConnection_addTempDest(_emsConnection* conn, _emsDestination* d) {
  std::lock_guard<_emsMutex> g(conn->tempDestsLock);
  if (!conn->newTempDests) return;
  auto [it, inserted] = conn->tempDests.emplace(d->address, d);
  if (!inserted) return;
  _emsDestination_Retain(d);
}

// Removes the entry only when it holds this same record. The table's reference is released outside
// tempDestsLock.
void _emsConnection_removeTempDest(_emsConnection* conn, _emsDestination* d) {
  _emsDestination* removed = nullptr;
  {
    std::lock_guard<_emsMutex> g(conn->tempDestsLock);
    auto it = conn->tempDests.find(d->address);
    if (it != conn->tempDests.end() && it->second == d) {
      removed = d;
      conn->tempDests.erase(it);
    }
  }
  _emsDestination_Release(removed);
}

// Valid only when the address maps to this very record, not just to one with the same name.
bool _emsConnection_isValidTempDest(_emsConnection* conn, _emsDestination* d) {
  std::lock_guard<_emsMutex> g(conn->tempDestsLock);
  auto it = conn->tempDests.find(d->address);
  return it != conn->tempDests.end() && it->second == d;
}

// Drops the table's reference only when the entry under this id is this session.
void _emsConnection_closeSession(_emsConnection* conn, _emsSession* session) {
  _emsSession* removed = nullptr;
  {
    std::lock_guard<_emsMutex> g(conn->sessionsLock);
    auto it = conn->sessions.find(session->sessid);
    if (it != conn->sessions.end() && it->second == session) {
      removed = it->second;
      conn->sessions.erase(it);
    }
  }
  if (removed != nullptr) _emsObjectId_ReleaseEx(removed, false);
}

// The statuses after which CreateWithFactory tries no other URL and no other round.
bool _emsConnection_endsAllAttempts(ems_status st) {
  return st == 2 || st == 6 || st == 19 || st == 21 || st == 27 || st == 52 || st == 53;
}

// The thread's last error text without its time-stamp prefix, cut after the first ": ". Example:
// "stamp: Connection refused" gives "Connection refused". A text without ": " is kept whole; a
// missing or empty one gives the status text.
std::string _emsConnection_lastErrorText(ems_status st) {
  const char* text = nullptr;
  emsErrorContext_GetLastErrorString(0, &text);
  if (text == nullptr || *text == '\0') return emsStatus_GetText(st);
  // The recorded text starts with its time stamp; keep only the message part.
  const std::string error = text;
  const size_t colon = error.find(": ");
  return colon == std::string::npos ? error : error.substr(colon + 2);
}

// Every session returned carries a reference the caller must release. The lock is held only while
// copying.
std::vector<_emsSession*> _emsConnection_retainSessions(_emsConnection* conn) {
  std::vector<_emsSession*> sessions;
  std::lock_guard<_emsMutex> g(conn->sessionsLock);
  sessions.reserve(conn->sessions.size());
  for (auto& [id, s] : conn->sessions) {
    _emsObjectId_Retain(s);
    sessions.push_back(s);
  }
  return sessions;
}

// Closes the connection. disconnected=true comes from a lost link on the reader thread; false
// comes from the user's close.
ems_status _emsConnection_close(_emsConnection* conn, bool disconnected) {
  if (!disconnected) _emsConnection_disconnectFromMulticastDaemon(conn, false);
  {
    std::lock_guard<_emsMutex> g(conn->connLock);
    // A second close for a lost link returns at once. A user's close after a loss goes on, and it
    // alone destroys the link.
    if (conn->closed) {
      if (disconnected) return EMS_OK;
    } else {
      conn->clear = false;
      conn->closed = true;
      // A lost link leaves closedReason as it was, for example the heartbeat time-out set by the
      // checker.
      if (!disconnected) conn->closedReason = EMS_CLOSED_USER;
    }
  }
  // Every request still waiting for its reply ends now: its caller may hold the lock of a session
  // or producer that the close takes next, and the reply no longer matters.
  _emsClientLink_pushRequests(conn->link, kResponseLinkClosed);
  // The table's references go with the sessions: a session holds its connection, so keeping them
  // would keep both alive for good.
  std::unordered_map<int64_t, _emsSession*> all;
  {
    // Swapped out under sessionsLock, so CreateSession either sees `closed` or has already put its
    // session into the table being closed here.
    std::lock_guard<_emsMutex> g(conn->sessionsLock);
    all.swap(conn->sessions);
  }
  conn->started = false;
  for (auto& [id, s] : all) {
    // A session is told when the link is gone or going.
    _emsSession_close(s, disconnected || conn->closing);
    _emsObjectId_ReleaseEx(s, false);
  }
  // The temporary destinations die with the connection: a handle still held elsewhere is closed.
  std::map<std::string, _emsDestination*> temps;
  {
    std::lock_guard<_emsMutex> g(conn->tempDestsLock);
    temps.swap(conn->tempDests);
  }
  for (auto& [name, d] : temps) {
    {
      // Marked closed under the record's own lock, so other holders of the handle see it closed.
      std::lock_guard<_emsMutex> dg(d->lock);
      d->closed = true;
    }
    _emsDestination_Release(d);
  }
  // The lost-link path ends here. The link and its reader thread are left for the user's close.
  if (disconnected) {
    RemoveOpenConnection(conn);
    return EMS_OK;  // the link and its reader go with the user's close
  }

  ems_status result = EMS_OK;
  // Only an open, connected link gets the destroy request. Its rid is registered so a loss
  // meanwhile wakes it, and the reply is ignored.
  if (!conn->closing && _emsClientLink_isConnected(conn->link)) {
    int32_t rid = _ems_GetResponseID();
    {
      std::lock_guard<_emsMutex> g(conn->connectionRequestsLock);
      conn->connectionRequests.insert(rid);
    }
    emsMsgRecord* req = nullptr;
    if (_emsMsg_createWithTypeRidPriority(&req, kFrameDestroyConnection, rid, 9) == EMS_OK) {
      _emsClientLink_setClosing(conn->link);
      emsMsgRecord* reply = nullptr;
      _emsClientLink_sendRequestMsgTimeout(conn->link, req, conn->requestTimeout, &reply);
      _emsMsg_release(reply);
      _emsMsg_release(req);
    }
    std::lock_guard<_emsMutex> g(conn->connectionRequestsLock);
    conn->connectionRequests.erase(rid);
  }
  // Set again in case the destroy request was never sent.
  _emsClientLink_setClosing(conn->link);
  _emsClientLink_disconnect(conn->link);
  // Wakes anything sent while the destroy request waited.
  _emsClientLink_pushRequests(conn->link, kResponseLinkClosed);
  // The re-initialisation of multicast consumers finds the connection closed and ends.
  _emsConnection_joinReInitThread(conn);
  _emsConnection_disconnectFromMulticastDaemon(conn, false);  // one it may have connected meanwhile
  _emsConnection_reapRetiredMdLinks(conn);
  RemoveOpenConnection(conn);
  conn->started = false;
  _emsClientLink* link = nullptr;
  {
    std::lock_guard<_emsMutex> g(conn->connLock);
    // linkDestroyed lets only one caller destroy the link, and it keeps the checker off a link
    // being destroyed. The destroy itself runs outside connLock.
    if (!conn->linkDestroyed) {
      conn->linkDestroyed = true;
      link = conn->link;
    }
  }
  if (link != nullptr) {
    _emsClientLink_destroy(link);  // joins the reader thread and stops the pinger
    std::lock_guard<_emsMutex> g(conn->connLock);
    conn->link = nullptr;
  }
  // Always EMS_OK; the outcome of the destroy request is not reported.
  return result;
}

namespace {

// Registers a control request id, sends the request and waits for its reply. A connection closed
// or lost meanwhile gives EMS_ILLEGAL_STATE "Connection is closed", whatever the request's outcome.
ems_status ControlRequest(_emsConnection* conn, int32_t type, int32_t priority, _emsResponseCallback cb,
                          const char* function, emsMsgRecord** reply_out = nullptr,
                          emsMsgRecord* prepared = nullptr) {
  // Sends one control request and waits for its reply. It takes ownership of `prepared` on every
  // path and reuses its response id.
  int32_t rid = prepared != nullptr ? prepared->responseID : _ems_GetResponseID();
  {
    std::lock_guard<_emsMutex> g(conn->connectionRequestsLock);
    // Checked under the same lock OnDisconnected uses to wake requests. So a request is either
    // refused here or registered in time to be woken.
    if (conn->closing) {
      if (prepared != nullptr) _emsMsg_release(prepared);
      _emsLocalErrorString_Write(function, "Connection is being closed");
      return EMS_ILLEGAL_STATE;
    }
    conn->connectionRequests.insert(rid);
  }
  auto forget = [&] {
    std::lock_guard<_emsMutex> g(conn->connectionRequestsLock);
    conn->connectionRequests.erase(rid);
  };
  emsMsgRecord* req = prepared;
  ems_status st = EMS_OK;
  if (req == nullptr) st = _emsMsg_createWithTypeRidPriority(&req, type, rid, priority);
  if (st != EMS_OK) {
    forget();
    return st;
  }
  {
    std::lock_guard<_emsMutex> g(conn->connLock);
    // A connection closed by the user refuses new requests.
    if (conn->closed) {
      _emsMsg_release(req);
      forget();
      _emsLocalErrorString_Write(function, "Connection is closed");
      return EMS_ILLEGAL_STATE;
    }
    conn->clear = false;
  }
  _emsClientLink* link = conn->link;
  // The link keeps its own reference for the length of the send.
  _emsClientLink_retain(link);
  emsMsgRecord* reply = nullptr;
  st = _emsClientLink_sendRequestEx(link, req, nullptr, rid, conn->requestTimeout, cb, conn, true, true, &reply);
  _emsClientLink_release(link);
  _emsMsg_release(req);
  forget();
  // Whatever the reply, a connection closed or lost meanwhile gives EMS_ILLEGAL_STATE.
  if (conn->closed || conn->closing) {
    // Closed or lost while the request waited: that, not the missing reply, is what happened.
    _emsMsg_release(reply);
    _emsLocalErrorString_Write(function, "Connection is closed");
    return EMS_ILLEGAL_STATE;
  }
  if (st == EMS_OK) {
    std::string text;
    st = ReplyToStatus(reply, &text);
    if (st != EMS_OK) _emsLocalErrorString_Write(function, "%s", text.c_str());
  } else {
    _emsLocalErrorString_Write(function, nullptr);
  }
  // The reply is handed out only on success. Otherwise it is released here.
  if (st == EMS_OK && reply_out != nullptr) {
    *reply_out = reply;
  } else {
    _emsMsg_release(reply);
  }
  return st;
}

// Runs as the reply callback. Only an OK reply marks the connection started.
void OnStartReply(void* reply, void* closure) {
  auto* m = static_cast<emsMsgRecord*>(reply);
  if (m != nullptr && m->type == kFrameResponseOk) static_cast<_emsConnection*>(closure)->started = true;
}

}  // namespace

}  // namespace ems

using namespace ems;

extern "C" {

// Answers 0, never a valid handle, when the library, the allocation or the registration fails.
emsConnectionFactory emsConnectionFactory_Create(void) {
  _emsLocalErrorStorage_Clear();
  if (_ems_Allocate() != EMS_OK) return 0;
  auto* f = new (std::nothrow) _emsConnectionFactory();
  if (f == nullptr) return 0;
  uint32_t id = 0;
  if (_emsObjectId_Set(f, &id) != EMS_OK) {
    f->Free();
    return 0;
  }
  return id;
}

ems_status emsConnectionFactory_SetServerURL(emsConnectionFactory factory, const char* url) {
  return RunOnHandle<_emsConnectionFactory>(
      "emsConnectionFactory_SetServerURL", factory, kObjConnectionFactory,
      [&](_emsConnectionFactory& f) -> ems_status {
        std::lock_guard<_emsMutex> g(f.flock);
        // The URL counts as set once it differs from kDefaultServerUrl. A null URL succeeds
        // without changing anything.
        if (f.url != kDefaultServerUrl) {
          _emsLocalErrorString_Write("_emsConnectionFactory_SetServerUrl", "Server URL already set");
          return EMS_EXCEPTION;
        }
        if (url != nullptr) f.url = url;
        return EMS_OK;
      },
      "Invalid factory.");
}

// Stores a numeric factory property under the factory's lock, creating the property hash on first
// use. Connections created afterwards read it.
static ems_status SetFactoryLong(const char* function, emsConnectionFactory factory, const char* name, int64_t v) {
  return RunOnHandle<_emsConnectionFactory>(
      function, factory, kObjConnectionFactory,
      [&](_emsConnectionFactory& f) -> ems_status {
        std::lock_guard<_emsMutex> g(f.flock);
        ems_status st = EMS_OK;
        if (f.properties == nullptr) st = _emsPropertyHash_create(&f.properties);
        if (st == EMS_OK) st = _emsProperty_setLong(f.properties, name, v);
        if (st != EMS_OK) _emsLocalErrorString_Write(function, "%s", emsStatus_GetText(st));
        return st;
      },
      "Invalid factory.");
}

ems_status emsConnectionFactory_SetConnectAttemptCount(emsConnectionFactory factory, ems_int count) {
  return SetFactoryLong("emsConnectionFactory_SetConnectAttemptCount", factory, "ems.client.connect.attemptcount",
                        count);
}

ems_status emsConnectionFactory_SetConnectAttemptDelay(emsConnectionFactory factory, ems_int delay_ms) {
  return SetFactoryLong("emsConnectionFactory_SetConnectAttemptDelay", factory, "ems.client.connect.attemptdelay",
                        delay_ms);
}

ems_status emsConnectionFactory_SetConnectAttemptTimeout(emsConnectionFactory factory, ems_int timeout_ms) {
  // The property name must match the one _emsConnection_CreateWithFactory reads, whose form
  // differs from the reconnect names.
  return SetFactoryLong("emsConnectionFactory_SetConnectAttemptTimeout", factory,
                        "ems.client.connect.attempt.timeout", timeout_ms);
}

ems_status emsConnectionFactory_SetReconnectAttemptCount(emsConnectionFactory factory, ems_int count) {
  return SetFactoryLong("emsConnectionFactory_SetReconnectAttemptCount", factory,
                        "ems.client.reconnect.attemptcount", count);
}

ems_status emsConnectionFactory_SetReconnectAttemptDelay(emsConnectionFactory factory, ems_int delay_ms) {
  return SetFactoryLong("emsConnectionFactory_SetReconnectAttemptDelay", factory,
                        "ems.client.reconnect.attemptdelay", delay_ms);
}

ems_status emsConnectionFactory_SetReconnectAttemptTimeout(emsConnectionFactory factory, ems_int timeout_ms) {
  return SetFactoryLong("emsConnectionFactory_SetReconnectAttemptTimeout", factory,
                        "ems.client.reconnect.attempttimeout", timeout_ms);
}

ems_status emsConnectionFactory_CreateConnection(emsConnectionFactory factory, emsConnection* connection,
                                                 const char* user, const char* password) {
  return RunOnHandle<_emsConnectionFactory>(
      "emsConnectionFactory_CreateConnection", factory, kObjConnectionFactory,
      [&](_emsConnectionFactory& f) -> ems_status {
        if (connection == nullptr) {
          _emsLocalErrorString_Write("_emsCFImpl_createConnection", "Invalid arg.");
          return EMS_INVALID_ARG;
        }
        std::string url;
        {
          std::lock_guard<_emsMutex> g(f.flock);
          // The URL is copied under the lock, so the creation works on one consistent text.
          url = f.url;
        }
        _emsConnection* conn = nullptr;
        ems_status st = _emsConnection_CreateWithFactory(&f, url.c_str(), user, password, &conn);
        if (st != EMS_OK) {
          _emsLocalErrorString_Write("_emsCFImpl_createImpl", nullptr);
          return st;
        }
        *connection = conn->id.load();
        return EMS_OK;
      },
      "Invalid factory.");
}

ems_status emsConnectionFactory_Destroy(emsConnectionFactory factory) {
  _emsLocalErrorStorage_Clear();
  _emsConnectionFactory* f = nullptr;
  // Only the handle's reference is dropped. Connections already made keep their own copies of the
  // settings.
  if (GetObject(factory, kObjConnectionFactory, &f, false, true) != EMS_OK) {
    _emsLocalErrorString_Write("emsConnectionFactory_Destroy", "Invalid factory.");
    return EMS_INVALID_ARG;
  }
  _emsObjectId_ReleaseEx(f, false);
  return EMS_OK;
}

ems_status emsConnection_Start(emsConnection connection) {
  return RunOnHandle<_emsConnection>("emsConnection_Start", connection, kObjConnection,
                                     [&](_emsConnection& c) -> ems_status {
                                       // A started, open connection answers at once. A closed one
                                       // goes on and gets EMS_ILLEGAL_STATE from ControlRequest.
                                       if (c.started && !c.closed && !c.closing) return EMS_OK;
                                       ems_status st = ControlRequest(&c, kFrameStartConnection, 8, OnStartReply,
                                                                      "_emsConnection_Start");
                                       if (st != EMS_OK) return st;
                                       {
                                         std::lock_guard<_emsMutex> g(c.sessionsLock);
                                         // Sessions are started only after the server's OK, and
                                         // the daemon part after them.
                                         for (auto& [id, s] : c.sessions) _emsSession_start(s);
                                       }
                                       return _emsConnection_startMd(&c);
                                     },
                                     emsStatus_GetText(EMS_INVALID_ARG));
}

ems_status emsConnection_Stop(emsConnection connection) {
  return RunOnHandle<_emsConnection>("emsConnection_Stop", connection, kObjConnection,
                                     [&](_emsConnection& c) -> ems_status {
                                       // An open, stopped connection answers at once. `started` is
                                       // cleared only after the server's OK.
                                       if (!c.started && !c.closed && !c.closing) return EMS_OK;
                                       ems_status st = ControlRequest(&c, kFrameStopConnection, c.requestPriority,
                                                                      nullptr, "_emsConnection_stop");
                                       if (st != EMS_OK) return st;
                                       c.started = false;
                                       {
                                         std::lock_guard<_emsMutex> g(c.sessionsLock);
                                         for (auto& [id, s] : c.sessions) _emsSession_stop(s);
                                       }
                                       return _emsConnection_stopMd(&c);
                                     },
                                     emsStatus_GetText(EMS_INVALID_ARG));
}

ems_status emsConnection_Close(emsConnection connection) {
  ems_status st = RunOnHandle<_emsConnection>(
      "emsConnection_Close", connection, kObjConnection,
      [&](_emsConnection& c) -> ems_status {
        ems_status result = _emsConnection_close(&c, false);
        _emsConnection* same = nullptr;
        // The second lookup drops the handle's own reference, so the handle no longer resolves.
        if (GetObject(connection, kObjConnection, &same, false, true) == EMS_OK) _emsObjectId_ReleaseEx(same, false);
        return result;
      },
      emsStatus_GetText(EMS_INVALID_ARG));
  return st;
}

ems_status emsConnection_CreateSession(emsConnection connection, emsSession* session, ems_bool transacted,
                                       ems_int acknowledge_mode) {
  return RunOnHandle<_emsConnection>(
      "emsConnection_CreateSession", connection, kObjConnection,
      [&](_emsConnection& c) -> ems_status {
        static const char* kFn = "_emsConnection_createSession";
        if (session == nullptr) {
          _emsLocalErrorString_Write(kFn, "Invalid arg.");
          return EMS_INVALID_ARG;
        }
        // The acknowledge mode is checked only for a session that is not transacted.
        if (!transacted && !_ems_checkAcknowledgeMode(acknowledge_mode)) {
          _emsLocalErrorString_Write(kFn, "Invalid acknowledge mode value %d", acknowledge_mode);
          return EMS_INVALID_ARG;
        }
        emsMsgRecord* req = nullptr;
        ems_status st = _emsMsg_createWithTypeRidPriority(&req, kFrameInitSession, _ems_GetResponseID(),
                                                          c.requestPriority);
        if (st != EMS_OK) return st;
        int32_t ac = acknowledge_mode;
        // The explicit modes go to the server as their plain counterparts, while the session keeps
        // the mode it was given.
        if (!transacted && ac == EMS_EXPLICIT_CLIENT_ACKNOWLEDGE) ac = EMS_CLIENT_ACKNOWLEDGE;
        if (!transacted && ac == EMS_EXPLICIT_CLIENT_DUPS_OK_ACKNOWLEDGE) ac = EMS_DUPS_OK_ACKNOWLEDGE;
        if (st == EMS_OK) st = ReqSetBool(req, "tx", transacted != 0);
        if (st == EMS_OK) st = ReqSetInt(req, "ac", ac);
        if (st == EMS_OK) st = ReqSetByte(req, "stype", 0);
        if (st == EMS_OK) st = ReqSetBool(req, "xa", false);
        if (st != EMS_OK) {
          _emsMsg_release(req);
          return st;
        }
        emsMsgRecord* reply = nullptr;
        st = ControlRequest(&c, kFrameInitSession, c.requestPriority, nullptr, kFn, &reply, req);
        if (st != EMS_OK) return st;
        int64_t sessid = 0;
        std::string uniqueid;
        // The reply must hold both the session id and the message id text.
        bool ok = ReplyGetLong(reply, "sessid", &sessid) == EMS_OK && ReplyGetString(reply, "msgid", &uniqueid) == EMS_OK;
        _emsMsg_release(reply);
        if (c.closed) {
          _emsLocalErrorString_Write(kFn, "Connection is closed");
          return EMS_ILLEGAL_STATE;
        }
        if (!ok) {
          _emsLocalErrorString_Write(kFn, "Malformed server response");
          return EMS_EXCEPTION;
        }
        auto* s = new (std::nothrow) _emsSession();
        if (s == nullptr) return EMS_NO_MEMORY;
        // The session holds a reference to its connection until it is freed.
        _emsObjectId_Retain(&c);
        s->_connection = &c;
        s->sessid = sessid;
        s->uniqueid = uniqueid;
        // Example: uniqueid "X" gives the message id prefix "ID:X:".
        s->msgid = "ID:" + uniqueid + ":";
        s->ackMode = acknowledge_mode;
        s->ftmode = c.urls.size() > 1;
        s->started = c.started.load();
        uint32_t id = 0;
        st = _emsObjectId_Set(s, &id);
        if (st != EMS_OK) {
          s->Free();
          return st;
        }
        bool lost = false;
        {
          std::lock_guard<_emsMutex> g(c.sessionsLock);
          // Checked under sessionsLock, the lock _emsConnection_close swaps the table under. A
          // session created after that swap is not stored.
          lost = c.closed;  // the link went while the request was answered
          if (!lost) {
            _emsObjectId_Retain(s);
            c.sessions[sessid] = s;
          }
        }
        if (lost) {
          s->closed = true;
          _emsSession* same = nullptr;
          // The new handle is dropped again, and the call fails as on a closed connection.
          if (GetObject(id, kObjSession, &same, false, true) == EMS_OK) _emsObjectId_ReleaseEx(same, false);
          _emsLocalErrorString_Write(kFn, "Connection is closed");
          return EMS_ILLEGAL_STATE;
        }
        *session = id;
        return EMS_OK;
      },
      emsStatus_GetText(EMS_INVALID_ARG));
}

ems_status emsConnection_IsDisconnected(emsConnection connection, ems_bool* disconnected) {
  return RunOnHandle<_emsConnection>("emsConnection_IsDisconnected", connection, kObjConnection,
                                     [&](_emsConnection& c) -> ems_status {
                                       if (disconnected == nullptr) return EMS_INVALID_ARG;
                                       std::lock_guard<_emsMutex> g(c.connLock);
                                       *disconnected = c.closed || c.closing || _emsClientLink_isClosed(c.link);
                                       return EMS_OK;
                                     },
                                     emsStatus_GetText(EMS_INVALID_ARG));
}

ems_status emsConnection_GetActiveURL(emsConnection connection, char** url) {
  return RunOnHandle<_emsConnection>("emsConnection_GetActiveURL", connection, kObjConnection,
                                     [&](_emsConnection& c) -> ems_status {
                                       if (url == nullptr) return EMS_INVALID_ARG;
                                       *url = nullptr;
                                       std::lock_guard<_emsMutex> g(c.connLock);
                                       // A closed connection answers EMS_OK with a null URL.
                                       if (c.closed || c.urlIndex >= static_cast<int32_t>(c.urls.size())) return EMS_OK;
                                       const _emsURL& u = c.urls[c.urlIndex];
                                       std::string text = std::string(u.protocol == kProtoSsl ? "ssl" : "tcp") +
                                                          "://" + u.host + ":" + std::to_string(_emsURL_hostPort(u));
                                       *url = strdup(text.c_str());
                                       return *url == nullptr ? EMS_NO_MEMORY : EMS_OK;
                                     },
                                     emsStatus_GetText(EMS_INVALID_ARG));
}

}  // extern "C"
