/*
 * Manages the connection's second link, to a local multicast daemon: connecting it over the
 * attempts and URLs with a time-out per attempt, logging in, starting and stopping it, switching
 * it to the next daemon URL, and closing it. The md_ fields under md_lock are the shared state.
 * md_generation counts closes, so a connect or a count begun before a close can tell it is stale,
 * and md_connecting makes concurrent connect callers wait for one another. Frames from the daemon
 * link's reader go through the same dispatch as the server link's, marked as link type 1, and some
 * daemon frames are passed on to the server. After a daemon switch, one re-initialisation thread
 * disconnects the daemon part and re-creates the sessions' multicast consumers.
 */
#include "conn/mcast.h"

#include <algorithm>
#include <memory>

#include "conn/props.h"
#include "consumer/consumer.h"
#include "core/error.h"
#include "core/frame.h"
#include "core/library.h"
#include "ems/error_context.h"
#include "sys/clock.h"
#include "sys/env.h"
#include "sys/thread.h"
#include "trace/trace.h"
#include "wire/stream.h"

namespace ems {
namespace {

// Used only when the library setting, the connection's daemon URL and the caller's URL are all
// empty.
constexpr const char* kDefaultDaemonUrl = "tcp://localhost:7444";
// Traced, and sent to the server for each multicast consumer, when the daemon link is lost.
constexpr const char* kDaemonLostText = "Multicast Daemon disconnected.";

// ----- the daemon link's callbacks (its reader thread) -----

// The daemon link whose reader is the calling thread, with one reference; null when the daemon
// part has let that link go.
_emsClientLink* OwnLink(_emsConnection* conn) {
  std::lock_guard<_emsClientLock> g(conn->md_lock);
  _emsClientLink* link = conn->md_link;
  // A reader whose link is no longer md_link (retired, or taken away by closeMd) gets null, so its
  // late frames and events are ignored instead of being applied to a newer link.
  if (link == nullptr || !_emsClientLink_isReaderThread(link)) return nullptr;
  // The reference lets the caller use the link after md_lock is dropped, even if a close takes it
  // out of md_link meanwhile.
  _emsClientLink_retain(link);
  return link;
}

ems_status OnMdProcessMessage(void* owner, const uint8_t* frame, uint32_t length) {
  auto* conn = static_cast<_emsConnection*>(owner);
  _emsClientLink* link = OwnLink(conn);
  if (link == nullptr) return EMS_OK;  // the daemon part let this link go: its frames are dropped
  // Link type 1 marks the frame as coming from the daemon link for the shared dispatch.
  ems_status st = _emsConnection_processMessage(conn, link, 1, frame, length);
  _emsClientLink_release(link);
  return st;
}

void OnMdDisconnected(void* owner, bool closed_by_owner, ems_status) {
  auto* conn = static_cast<_emsConnection*>(owner);
  if (closed_by_owner) return;  // the close that is under way wakes the requests and cleans up
  _emsClientLink* link = OwnLink(conn);
  if (link == nullptr) return;
  {
    std::lock_guard<_emsClientLock> g(conn->md_lock);
    // Set before the requests are woken, so a start or stop issued from now on is refused with
    // EMS_ILLEGAL_STATE.
    conn->md_closing = true;
  }
  // Every request still waiting on this link gets the connection-lost response.
  _emsClientLink_pushRequests(link, kResponseConnectionLost);
  _emsClientLink_release(link);
  _emsConnection_traceMulticastEvent(conn, "Disconnected", EMS_SERVER_NOT_CONNECTED, kDaemonLostText);
  // kLost skips the destroy frame; with true it also closes every open multicast consumer after
  // telling the server why.
  _emsConnection_closeMd(conn, _emsMdClose::kLost, true);
}

// Declared ahead because DaemonLinkHandler names it before its definition below.
int OnMdReconnect(void* owner);

_emsLinkEventHandler DaemonLinkHandler(_emsConnection* conn) {
  // Starts from the server link's callbacks (keep-alive, terminated text) and replaces the three
  // that must act on the daemon part instead of the server connection.
  _emsLinkEventHandler h = _emsConnection_serverLinkHandler(conn);
  h.onEventDisconnected = OnMdDisconnected;
  h.onEventProcessMessage = OnMdProcessMessage;
  h.onEventReconnect = OnMdReconnect;
  return h;
}

// ----- daemon login -----

ems_status DoInitMsgMd(_emsConnection* conn, _emsClientLink* link, emsMsgRecord** reply) {
  emsMsgRecord* req = nullptr;
  // A fresh response id: the reply is awaited synchronously at the end.
  ems_status st = _emsMsg_createWithTypeRidPriority(&req, kFrameMdInitConnection, _ems_GetResponseID(), 4);
  if (st != EMS_OK) return st;
  int64_t mdconid = 0;
  {
    std::lock_guard<_emsClientLock> g(conn->md_lock);
    // md_connid is zero until a login reply gives one, so mdconid is sent only on logins after
    // that.
    mdconid = conn->md_connid;
  }
  const std::string host = _emsConnection_localHostName();
  st = ReqSetShort(req, "major", 8);
  if (st == EMS_OK) st = ReqSetShort(req, "minor", 6);
  if (st == EMS_OK) st = ReqSetShort(req, "update", 0);
  if (st == EMS_OK) st = ReqSetShort(req, "vbuild", 4);
  // True only for a connection built from more than one server URL.
  if (st == EMS_OK) st = ReqSetBool(req, "conft", conn->urls.size() > 1);
  // Tells the daemon whether the connection is already started; on success the connect copies
  // started into md_started for the same reason.
  if (st == EMS_OK) st = ReqSetBool(req, "cstarted", conn->started.load());
  if (st == EMS_OK && !conn->clientID.empty()) st = ReqSetString(req, "clid", conn->clientID.c_str());
  if (st == EMS_OK && !host.empty()) st = ReqSetString(req, "host", host.c_str());
  if (st == EMS_OK && mdconid != 0) st = ReqSetLong(req, "mdconid", mdconid);
  if (st == EMS_OK) st = ReqSetLong(req, "cltutc", _ems_GetCurrentTimeMilliseconds());
  if (st == EMS_OK) st = ReqSetShort(req, "ctrc", conn->traceTarget.load());
  // Sent only while the server heartbeat is positive; a server switch zeroes it until its login.
  if (st == EMS_OK && conn->serverHeartbeatClient > 0) st = ReqSetInt(req, "shbc", conn->serverHeartbeatClient);
  if (st == EMS_OK) st = _emsClientLink_syncSendRequest(link, req, reply);
  _emsMsg_release(req);
  return st;
}

// Reads the daemon's login reply: its version, and its connection id when it gives one.
ems_status ParseMdInitReply(_emsConnection* conn, _emsClientLink* link, emsMsgRecord* reply) {
  static const char* kFn = "_emsConnection_doInitMsgMd";
  // Any reply but OK becomes its status and text, and an OK status from ReplyToStatus is still
  // turned into EMS_EXCEPTION, so a refusal never reads as success.
  if (reply->type != kFrameResponseOk) {
    std::string text;
    ems_status st = ReplyToStatus(reply, &text);
    if (st == EMS_OK) st = EMS_EXCEPTION;
    _emsLocalErrorString_Write(kFn, "%s", text.c_str());
    return st;
  }
  std::string version;
  int64_t major = 0, minor = 0, update = 0, build = 0, mdconid = 0;
  ems_status st = ReplyGetString(reply, "version", &version);
  if (st == EMS_OK) st = ReplyGetLong(reply, "major", &major);
  if (st == EMS_OK) st = ReplyGetLong(reply, "minor", &minor);
  if (st == EMS_OK) st = ReplyGetLong(reply, "update", &update);
  // Taken before the status check, so the version fields are reset or set in one step as other
  // threads see them.
  std::lock_guard<_emsClientLock> g(conn->md_lock);
  // A reply lacking any of version, major, minor or update resets the stored version to unknown
  // and fails the login.
  if (st != EMS_OK) {
    conn->md_version = "<unknown>";
    conn->md_version_major = conn->md_version_minor = conn->md_version_update = conn->md_version_build = 0;
    _emsLocalErrorString_Write(kFn, "%s", emsStatus_GetText(st));
    return st;
  }
  // vbuild is optional: its status is ignored, and build stays 0 when it is absent.
  ReplyGetLong(reply, "vbuild", &build);
  conn->md_version = version;
  conn->md_version_major = static_cast<int16_t>(major);
  conn->md_version_minor = static_cast<int16_t>(minor);
  conn->md_version_update = static_cast<int16_t>(update);
  conn->md_version_build = static_cast<int16_t>(build);
  // Without mdconid in the reply, the id from an earlier login is kept.
  if (ReplyGetLong(reply, "mdconid", &mdconid) == EMS_OK) conn->md_connid = mdconid;
  // For example, mdconid 42 names the link MDaemon-42; type 1 marks it as the daemon link.
  _emsClientLink_setLinkId(link, "MDaemon-" + std::to_string(conn->md_connid));
  _emsClientLink_setType(link, 1);
  return EMS_OK;
}

// Connect and login on `link` (new, or reconnected for a switch), with the attempt's time-out.
ems_status ConnectAndLogIn(_emsConnection* conn, _emsClientLink* link, const _emsURL* switch_to,
                           int32_t timeout_ms) {
  bool timed_out = false;
  // need_thread is true: if the time-out thread cannot start, the attempt is not made and that
  // status returns.
  const ems_status st = _emsConnection_timedAttempt(
      link, timeout_ms, "EMS Multicast Connect Timeout Thread", true,
      [&] {
        // A switch reconnects the existing link to switch_to; a first connect opens the new link
        // to its own URL.
        ems_status a = switch_to != nullptr ? _emsClientLink_reconnect(link, *switch_to) : _emsClientLink_connect(link);
        emsMsgRecord* reply = nullptr;
        if (a == EMS_OK) a = DoInitMsgMd(conn, link, &reply);
        // The reply is parsed only when the request succeeded.
        if (a == EMS_OK) a = ParseMdInitReply(conn, link, reply);
        _emsMsg_release(reply);
        return a;
      },
      &timed_out);
  // Records a time-out text for the caller's final error message.
  if (timed_out) {
    _emsLocalErrorString_Write("_emsConnection_createMdLink", "Failed to initialize connection before timeout");
  }
  return st;
}

// One attempt on one daemon URL: a new link, connected, logged in and reading. `*out` on success.
ems_status TryMdUrl(_emsConnection* conn, const _emsURL& url, bool reconnect, uint64_t generation,
                    _emsClientLink** out) {
  // Each URL starts with an empty error store, so the final message reports this try's error.
  _emsLocalErrorStorage_Clear();
  _emsClientLink* link = nullptr;
  ems_status st = _emsClientLink_create(DaemonLinkHandler(conn), url, &link);
  if (st != EMS_OK) return st;
  // Reconnect is true only with several daemon URLs (see CreateMdLink).
  _emsClientLink_setReconnect(link, reconnect);
  {
    // Visible to a close that comes meanwhile, which shuts its socket down.
    std::lock_guard<_emsClientLock> g(conn->md_lock);
    // A close since the caller read generation means this connect is no longer wanted, so it stops
    // before connecting.
    if (conn->md_generation != generation) {
      st = EMS_ILLEGAL_STATE;
    } else {
      // md_connectingLink holds its own reference, so closeMd can shut the socket down and release
      // it while this thread still holds the creation reference.
      _emsClientLink_retain(link);
      conn->md_connectingLink = link;
    }
  }
  // Bounded by the first-connect attempt time-out, not the reconnect one.
  if (st == EMS_OK) st = ConnectAndLogIn(conn, link, nullptr, conn->connectAttemptTimeout);
  if (st == EMS_OK) st = _emsClientLink_setPing(link, conn->pingInterval);
  // The reader starts only once the link is logged in and its ping is set.
  if (st == EMS_OK) st = _emsClientLink_start(link);
  {
    std::lock_guard<_emsClientLock> g(conn->md_lock);
    // Cleared only if a close has not already taken it; closeMd then releases that reference
    // itself, so exactly one release happens.
    if (conn->md_connectingLink == link) {
      conn->md_connectingLink = nullptr;
      _emsClientLink_release(link);
    }
  }
  if (st != EMS_OK) {
    // If any step failed, including a stale generation, the new link is disconnected and
    // destroyed.
    _emsClientLink_disconnect(link);
    _emsClientLink_destroy(link);
    return st;
  }
  *out = link;
  return EMS_OK;
}

// The attempt loop of a daemon connect, as for the server: every URL per attempt, the attempt
// pause between passes. `*out` gets the logged-in link.
ems_status CreateMdLink(_emsConnection* conn, const std::string& text, const std::vector<_emsURL>& urls,
                        uint64_t generation, _emsClientLink** out) {
  // Stays EMS_SERVER_NOT_CONNECTED when connect_attempt_count is 0 or less: no URL is tried.
  ems_status st = EMS_SERVER_NOT_CONNECTED;
  std::string last_url;
  // For example, 2 attempts with URLs a,b try a, then b, pause about 500 to 599 ms with the
  // defaults, then try a and b again.
  for (int32_t attempt = 1; attempt <= conn->connect_attempt_count; ++attempt) {
    for (const _emsURL& url : urls) {
      _emsURL_getFullURL(url, &last_url);
      st = TryMdUrl(conn, url, urls.size() > 1, generation, out);
      if (st == EMS_OK) return EMS_OK;
      // A status that ends all attempts, or a close meanwhile (EMS_ILLEGAL_STATE), stops both
      // loops without the pause.
      if (_emsConnection_endsAllAttempts(st) || st == EMS_ILLEGAL_STATE) break;
    }
    if (_emsConnection_endsAllAttempts(st) || st == EMS_ILLEGAL_STATE) break;
    if (attempt < conn->connect_attempt_count) _ems_Sleep(conn->connect_attempt_delay + _ems_rand() % 100);
  }
  // The last error text is read before the store is cleared, then wrapped with the whole URL text
  // and the URL of the last try.
  const std::string error = _emsConnection_lastErrorText(st);
  _emsLocalErrorString_Clear();
  _emsLocalErrorString_Write("_emsConnection_createMdLink",
                             "Failed to connect to any server at: %s [Error: %s: url that returned this status = %s]",
                             text.c_str(), error.c_str(), last_url.c_str());
  return st;
}

// A switch of the daemon link to the next daemon URL, on its reader under its send lock.
int OnMdReconnect(void* owner) {
  static const char* kFn = "_emsConnection_reconnectMd";
  auto* conn = static_cast<_emsConnection*>(owner);
  // Only the reader of the current md_link switches; any other returns 0 (no switch).
  _emsClientLink* link = OwnLink(conn);
  if (link == nullptr) return 0;
  std::vector<_emsURL> urls;
  int32_t in_use = 0;
  {
    std::lock_guard<_emsClientLock> g(conn->md_lock);
    // Copied, so the attempts run without md_lock, which must not be held while a link connects.
    urls = conn->md_urls;
    in_use = conn->md_urlIndex;
  }
  const int32_t count = static_cast<int32_t>(urls.size());
  bool switched = false;
  // A single daemon URL never switches. Each attempt first pauses, then tries every URL after the
  // one in use, with that one last: with 3 URLs and in_use 1, the order is indexes 2, 0, 1.
  for (int32_t attempt = 1; count > 1 && !switched && attempt <= conn->reconnect_attempt_count; ++attempt) {
    _ems_Sleep(conn->reconnect_attempt_delay + _ems_rand() % 100);
    for (int32_t step = 1; step <= count && !switched; ++step) {
      // A closing link or a closed connection ends this pass only.
      if (_emsClientLink_isClosing(link) || conn->closed) break;
      const int32_t index = (in_use + step) % count;
      _emsLocalErrorStorage_Clear();
      // The same link object is reconnected to the new URL, so its handler and references stay.
      if (ConnectAndLogIn(conn, link, &urls[index], conn->reconnectAttemptTimeout) != EMS_OK) {
        // The socket of a failed try is closed before the next URL.
        _emsClientLink_closeSocket(link);
        continue;
      }
      switched = true;
      std::lock_guard<_emsClientLock> g(conn->md_lock);
      conn->md_urlIndex = index;
      // The new daemon has not been told of a start.
      conn->md_started = false;
      // Cleared so that start and stop are accepted again.
      conn->md_closing = false;
    }
  }
  if (switched) {
    _emsClientLink_setPing(link, conn->pingInterval);
    _emsConnection_traceMulticastEvent(conn, "Reconnected", EMS_SERVER_RECONNECTED,
                        "Temporarily lost connection with the Multicast Daemon but reconnected.");
    // Requests in flight were meant for the daemon that went.
    _emsClientLink_pushRequests(link, kResponseFtSwitch);
    // The thread disconnects the daemon part and re-creates the multicast consumers of every
    // session.
    _emsConnection_startReInitThread(conn);
  } else {
    _emsLocalErrorString_Write(kFn, "%s", emsStatus_GetText(EMS_SERVER_NOT_CONNECTED));
  }
  _emsClientLink_release(link);
  return switched ? 1 : 0;
}

// A frame of the daemon part sent to the daemon without waiting ("conid", "mdconid").
ems_status SendMdConnectionFrame(_emsConnection* conn, _emsClientLink* link, int32_t type) {
  emsMsgRecord* req = nullptr;
  // Response id 0: no reply is awaited.
  ems_status st = _emsMsg_createWithTypeRidPriority(&req, type, 0, 4);
  if (st == EMS_OK) st = ReqSetLong(req, "conid", conn->connid);
  if (st == EMS_OK) st = ReqSetLong(req, "mdconid", _emsConnection_getMulticastDaemonId(conn));
  if (st == EMS_OK) st = _emsClientLink_sendEx(link, req, nullptr, 4, 2, false);
  _emsMsg_release(req);
  return st;
}

// Start (112) or stop (113) of the daemon part: sent to the daemon and awaited.
ems_status MdStartStop(_emsConnection* conn, bool start) {
  const char* fn = start ? "_emsConnection_startMd" : "_emsConnection_stopMd";
  _emsClientLink* link = nullptr;
  {
    std::lock_guard<_emsClientLock> g(conn->md_lock);
    // No daemon link: there is nothing to start or stop, and this counts as success.
    if (conn->md_link == nullptr) return EMS_OK;
    // Already in the wanted state: no request is sent.
    if (start ? conn->md_started : !conn->md_started) return EMS_OK;
    const char* refusal = conn->md_closing ? "Multicast Daemon Connection is being closed"
                          : conn->md_closed ? "Multicast Daemon Connection is closed"
                                            : nullptr;
    if (refusal != nullptr) {
      _emsLocalErrorString_Write(fn, "%s", refusal);
      return EMS_ILLEGAL_STATE;
    }
    link = conn->md_link;
    _emsClientLink_retain(link);
    // Marks the stop in flight until its reply; it is cleared whatever the outcome.
    if (!start) conn->md_stopping = true;
  }
  const int32_t rid = _ems_GetResponseID();
  emsMsgRecord* req = nullptr;
  ems_status st = _emsMsg_createWithTypeRidPriority(&req, start ? kFrameMdConnectionStart : kFrameMdConnectionStop,
                                                    rid, conn->requestPriority);
  if (st == EMS_OK) st = ReqSetLong(req, "conid", conn->connid);
  if (st == EMS_OK) st = ReqSetLong(req, "mdconid", _emsConnection_getMulticastDaemonId(conn));
  emsMsgRecord* reply = nullptr;
  if (st == EMS_OK) {
    // Waits at most requestTimeout. The reference taken under md_lock keeps the link usable even
    // if a close takes it from md_link meanwhile.
    st = _emsClientLink_sendRequestEx(link, req, nullptr, rid, conn->requestTimeout, nullptr, nullptr, true, true,
                                      &reply);
  }
  _emsMsg_release(req);
  _emsClientLink_release(link);
  // Folds the send status and the reply into one status.
  st = RequestOutcome(st, reply, fn);
  _emsMsg_release(reply);
  std::lock_guard<_emsClientLock> g(conn->md_lock);
  if (!start) conn->md_stopping = false;
  // md_started changes only on success, so a failed start can be tried again.
  if (st == EMS_OK) conn->md_started = start;
  return st;
}

// ----- the re-initialisation thread -----

void* ReInitMain(void* arg) {
  // Runs with a connection reference and a library reference taken by startReInitThread, both
  // released at its end.
  auto* conn = static_cast<_emsConnection*>(arg);
  _emsCurrentThread_SetName("EMS Multicast Reinitialization Thread");
  emsErrorContext ctx = 0;
  emsErrorContext_Create(&ctx);
  for (;;) {
    {
      std::lock_guard<_emsMutex> g(conn->md_reInitThreadLock);
      // Cleared before the work, so a request that arrives during the pass is seen at the end and
      // causes another pass.
      conn->md_reInitAgain = false;
    }
    // A user close without closing consumers; then links retired during a server switch are
    // destroyed.
    _emsConnection_disconnectFromMulticastDaemon(conn, false);
    _emsConnection_reapRetiredMdLinks(conn);
    std::vector<_emsSession*> sessions = _emsConnection_retainSessions(conn);
    ems_status st = EMS_OK;
    for (_emsSession* s : sessions) {
      // After the first failure, or once the connection closes or is closing, the remaining
      // sessions are only released.
      if (st == EMS_OK && !conn->closed && !conn->closing) st = _emsSession_reInitMulticastConsumers(s);
      _emsObjectId_ReleaseEx(s, false);
    }
    std::lock_guard<_emsMutex> g(conn->md_reInitThreadLock);
    // The decision to stop and the clearing of md_reInitRunning happen under the lock that
    // startReInitThread checks, so a new request is either seen here or starts a new thread.
    if (!conn->md_reInitAgain || conn->closed) {
      conn->md_reInitRunning = false;
      break;
    }
  }
  emsErrorContext_Close(ctx);
  _emsObjectId_ReleaseEx(conn, false);
  _libemsGlobal_Release();
  return nullptr;
}

}  // namespace

std::string _emsConnection_multicastDaemonUrls(_emsConnection* conn, const std::string& mdurl) {
  // Precedence: the library setting, then the connection's daemon URL, then mdurl, then the
  // default.
  std::string url = LibraryMulticastDaemon();
  if (url.empty()) url = conn->multicastDaemon;
  if (url.empty()) url = mdurl;
  if (url.empty()) url = kDefaultDaemonUrl;
  if (url.find(',') == std::string::npos) url = url + "," + url;
  return url;
}

ems_status _emsConnection_connectToMulticastDaemon(_emsConnection* conn, const std::string& text,
                                                   bool* connected_now) {
  static const char* kFn = "_emsConnection_connectToMulticastDaemon";
  *connected_now = false;
  uint64_t generation = 0;
  {
    std::lock_guard<_emsClientLock> g(conn->md_lock);
    while (conn->md_connecting) conn->md_lock.WaitTimeout(-1.0);
    if (conn->md_link != nullptr && _emsClientLink_isConnected(conn->md_link)) return EMS_OK;
    if (conn->closed || conn->closing) {
      _emsLocalErrorString_Write(kFn, "Connection is closed");
      return EMS_ILLEGAL_STATE;
    }
    // This thread now owns the connect; generation records which close period it belongs to.
    conn->md_connecting = true;
    generation = conn->md_generation;
  }
  std::vector<_emsURL> urls;
  // Parsed outside md_lock.
  ems_status st = _emsURL_parseMultiple(&urls, text.c_str());
  if (st != EMS_OK) _emsLocalErrorString_Write("_emsConnection_setMulticastDaemonUrl", "%s", emsStatus_GetText(st));
  _emsClientLink* link = nullptr;
  if (st == EMS_OK) st = CreateMdLink(conn, text, urls, generation, &link);
  _emsClientLink* discard = nullptr;
  {
    std::lock_guard<_emsClientLock> g(conn->md_lock);
    conn->md_connecting = false;
    // A close during the connect advanced md_generation or set closing, so the new link is
    // discarded instead of installed.
    if (st == EMS_OK && (conn->md_generation != generation || conn->closed || conn->closing)) {
      discard = link;  // closed meanwhile
      st = EMS_ILLEGAL_STATE;
      _emsLocalErrorString_Write(kFn, "Connection is closed");
    } else if (st == EMS_OK) {
      conn->md_link = link;
      conn->md_urls = urls;
      conn->md_urlIndex = 0;
      conn->md_closed = false;
      conn->md_closing = false;
      conn->md_started = conn->started.load();  // the login told the daemon
      *connected_now = true;
    }
    // Wakes every thread waiting above, whatever the outcome.
    conn->md_lock.NotifyAll();
  }
  if (discard != nullptr) {
    // The discarded link is closed and destroyed after md_lock is released.
    _emsClientLink_setClosing(discard);
    _emsClientLink_disconnect(discard);
    _emsClientLink_destroy(discard);
  }
  return st;
}

void _emsConnection_traceMulticastEvent(_emsConnection* conn, const char* status, int32_t code, const char* text) {
  // Traces only when a trace target is set.
  if (int target = conn->traceTarget.load(); target != 0) {
    _emsClientTrace(target, "Multicast exception conn=%lld status=%s code=%d text=%s",
                    static_cast<long long>(conn->connid), status, code, text);
  }
}

emsMsgRecord* _emsConnection_newMulticastFailureStatus(_emsMsgConsumer* c, int32_t rid, int32_t err,
                                                       const std::string& desc) {
  emsMsgRecord* status = nullptr;
  // Priority 9; closeMd passes rid 0.
  ems_status st = _emsMsg_createWithTypeRidPriority(&status, kFrameMulticastDaemonStatus, rid, 9);
  if (st == EMS_OK) st = ReqSetLong(status, "consid", c->consid);
  if (st == EMS_OK) st = ReqSetLong(status, "sessid", c->_session->sessid);
  if (st == EMS_OK) st = ReqSetInt(status, "err", err);
  if (st == EMS_OK) st = ReqSetString(status, "desc", desc.c_str());
  // nmc 0: the status lists no channels.
  if (st == EMS_OK) st = ReqSetInt(status, "nmc", 0);
  // Any failed field releases the partial frame and returns null; the caller checks for it.
  if (st != EMS_OK) {
    _emsMsg_release(status);
    return nullptr;
  }
  return status;
}

bool _emsConnection_isConnectedToMulticastDaemon(_emsConnection* conn) {
  std::lock_guard<_emsClientLock> g(conn->md_lock);
  return conn->md_link != nullptr && _emsClientLink_isConnected(conn->md_link);
}

_emsClientLink* _emsConnection_getMulticastDaemonLink(_emsConnection* conn) {
  std::lock_guard<_emsClientLock> g(conn->md_lock);
  // A link that exists but is not connected counts as none.
  if (conn->md_link == nullptr || !_emsClientLink_isConnected(conn->md_link)) return nullptr;
  // The caller gets one reference and must release it.
  _emsClientLink_retain(conn->md_link);
  return conn->md_link;
}

int64_t _emsConnection_getMulticastDaemonId(_emsConnection* conn) {
  std::lock_guard<_emsClientLock> g(conn->md_lock);
  return conn->md_connid;
}

uint64_t _emsConnection_retainMulticastDaemonConnection(_emsConnection* conn) {
  std::lock_guard<_emsClientLock> g(conn->md_lock);
  // Each multicast consumer that uses the link adds one; it must give the returned generation back
  // on release.
  ++conn->md_refs;
  return conn->md_generation;
}

void _emsConnection_releaseMulticastDaemonConnection(_emsConnection* conn, uint64_t generation) {
  {
    std::lock_guard<_emsClientLock> g(conn->md_lock);
    // A release from before a close (older generation), or one with no count left, is ignored, so
    // counts reset by closeMd are never taken twice.
    if (generation != conn->md_generation || conn->md_refs <= 0) return;
    // For example, two consumers make refs 2: the first release leaves 1, and the second reaches 0
    // and closes the daemon part.
    if (--conn->md_refs > 0) return;
  }
  // Called after md_lock is released, since closeMd takes it itself.
  _emsConnection_disconnectFromMulticastDaemon(conn, false);
}

void _emsConnection_closeMd(_emsConnection* conn, _emsMdClose how, bool close_consumers) {
  _emsClientLink* link = nullptr;
  _emsClientLink* connecting = nullptr;
  {
    // Everything is detached under md_lock first; the link work is done afterwards without the
    // lock.
    std::lock_guard<_emsClientLock> g(conn->md_lock);
    link = conn->md_link;
    conn->md_link = nullptr;
    connecting = conn->md_connectingLink;
    conn->md_connectingLink = nullptr;
    // The new generation makes every connect in flight and every retained count from before this
    // close stale.
    ++conn->md_generation;
    conn->md_refs = 0;
    conn->md_closed = true;
    conn->md_started = false;
    // A user close leaves md_closing as it was; a loss or a server close sets it.
    if (how != _emsMdClose::kUser) conn->md_closing = true;
    // Wakes the threads that wait for a connect under way.
    conn->md_lock.NotifyAll();
  }
  if (connecting != nullptr) {
    _emsClientLink_shutdownSocket(connecting);  // the connect under way fails at once
    _emsClientLink_release(connecting);
  }
  if (close_consumers) {
    std::vector<_emsMsgConsumer*> multicast;
    {
      std::lock_guard<_emsMutex> g(conn->consumersLock);
      // Consumers are collected under consumersLock with one reference each, then closed without
      // that lock.
      for (auto& [id, c] : conn->consumers) {
        if (c->isMulticast && !c->closed) {
          _emsObjectId_Retain(c);
          multicast.push_back(c);
        }
      }
    }
    for (_emsMsgConsumer* c : multicast) {
      {
        std::lock_guard<_emsMutex> g(c->consLock);
        c->mdRetained = false;  // the daemon part's count went with it
      }
      // Only after a daemon loss, and only while the connection is open and has a server link.
      if (how == _emsMdClose::kLost && !conn->closed && conn->link != nullptr) {
        // The server learns why the consumer goes, as from a daemon status.
        emsMsgRecord* status =
            _emsConnection_newMulticastFailureStatus(c, 0, EMS_SERVER_NOT_CONNECTED, kDaemonLostText);
        if (status != nullptr) _emsClientLink_sendEx(conn->link, status, nullptr, 4, 2, true);
        _emsMsg_release(status);
      }
      // Each consumer is closed and its collected reference released.
      _emsMsgConsumer_close(c);
      _emsObjectId_ReleaseEx(c, false);
    }
  }
  // No installed daemon link: only the consumers and the connecting link needed work.
  if (link == nullptr) return;
  _emsClientLink_setClosing(link);
  // The daemon hears that this connection is done with it (a lost daemon hears nothing).
  if (how != _emsMdClose::kLost) SendMdConnectionFrame(conn, link, kFrameMdConnectionDestroy);
  // No reply can come on this link any more.
  _emsClientLink_pushRequests(link, kResponseLinkClosed);
  if (how == _emsMdClose::kServerGone) {
    // Its reader may wait for the server link, which the calling reader holds during a switch:
    // shut it down now, destroy it later.
    _emsClientLink_shutdownSocket(link);
    std::lock_guard<_emsClientLock> g(conn->md_lock);
    // reapRetiredMdLinks, run by the re-initialisation thread, disconnects and destroys it later.
    conn->md_retiredLinks.push_back(link);
    return;
  }
  // Other closes disconnect and destroy the link at once, ending the creation reference held in
  // md_link.
  _emsClientLink_disconnect(link);
  _emsClientLink_destroy(link);
}

void _emsConnection_disconnectFromMulticastDaemon(_emsConnection* conn, bool close_consumers) {
  // A user close: md_closing is left alone and the destroy frame is sent.
  _emsConnection_closeMd(conn, _emsMdClose::kUser, close_consumers);
}

void _emsConnection_reapRetiredMdLinks(_emsConnection* conn) {
  std::vector<_emsClientLink*> retired;
  {
    std::lock_guard<_emsClientLock> g(conn->md_lock);
    // Swapped out under the lock, so the links are destroyed without holding it.
    retired.swap(conn->md_retiredLinks);
  }
  for (_emsClientLink* link : retired) {
    _emsClientLink_disconnect(link);
    _emsClientLink_destroy(link);
  }
}

ems_status _emsConnection_startMd(_emsConnection* conn) { return MdStartStop(conn, true); }

ems_status _emsConnection_stopMd(_emsConnection* conn) { return MdStartStop(conn, false); }

void _emsConnection_processMulticastStatus(_emsConnection* conn, const uint8_t* frame, uint32_t length) {
  emsMsgRecord* status = nullptr;
  // A frame that does not parse is dropped.
  if (_emsMsg_CreateFromBytes(&status, frame, length) != EMS_OK) return;
  int64_t err = 0;
  std::string desc;
  const bool has_err = ReplyGetLong(status, "err", &err) == EMS_OK;
  const bool has_desc = ReplyGetString(status, "desc", &desc) == EMS_OK;
  if (int target = conn->traceTarget.load(); target != 0) {
    int64_t consid = 0, sessid = 0, nmc = 0;
    // These fields are read only for the trace.
    ReplyGetLong(status, "consid", &consid);
    ReplyGetLong(status, "sessid", &sessid);
    ReplyGetLong(status, "nmc", &nmc);
    _emsClientTrace(target, "Multicast status consid=%lld sessid=%lld error=%d desc=%s", static_cast<long long>(consid),
                    static_cast<long long>(sessid), has_err ? static_cast<int>(err) : 0,
                    has_desc ? desc.c_str() : "");
    // Channel statuses mcs1 to mcsN are traced, at most 1024 however large nmc is; one that is
    // absent or unreadable is skipped.
    for (int64_t i = 1; i <= nmc && i <= 1024; ++i) {
      std::string bytes;
      emsMsgRecord* channel = nullptr;
      if (ReplyGetBytes(status, ("mcs" + std::to_string(i)).c_str(), &bytes) != EMS_OK ||
          _emsMsg_CreateFromBytes(&channel, reinterpret_cast<const uint8_t*>(bytes.data()),
                                  static_cast<uint32_t>(bytes.size())) != EMS_OK) {
        continue;
      }
      const char* name = nullptr;
      const char* channel_desc = nullptr;
      ems_int channel_err = 0;
      emsMapMsg_GetString(channel, "name", &name);
      emsMapMsg_GetInt(channel, "err", &channel_err);
      emsMapMsg_GetString(channel, "desc", &channel_desc);
      _emsClientTrace(target, "Multicast channel status name=%s error=%d desc=%s", name != nullptr ? name : "",
                      channel_err, channel_desc != nullptr ? channel_desc : "");
      _emsMsg_release(channel);
    }
  }
  // An event for the multicast exception listener, which this client does not have.
  if (_emsMsgPOF* clex = nullptr; _emsMsg_findProperty(status, "clex", &clex) == EMS_OK && clex != nullptr) {
    // Code 5 and text "Unknown" stand in when err or desc are absent.
    _emsConnection_traceMulticastEvent(conn, "Exception", has_err ? static_cast<int32_t>(err) : 5,
                                       has_desc ? desc.c_str() : "Unknown");
  }
  // To the server as the client's multicast status.
  status->type = kFrameMulticastClientStatus;
  status->responseID = 0;
  // Dropped when the connection is closed or has no server link.
  if (!conn->closed && conn->link != nullptr) _emsClientLink_sendEx(conn->link, status, nullptr, 4, 2, true);
  _emsMsg_release(status);
}

void _emsConnection_processMDaemonStats(_emsConnection* conn, const uint8_t* frame, uint32_t length) {
  if (conn->closed || conn->link == nullptr) return;
  // The frame is copied byte for byte into a new stream; a failed allocation or write drops it.
  std::unique_ptr<_emsStream, void (*)(_emsStream*)> copy(_emsStream_create(length), _emsStream_destroy);
  if (copy == nullptr || _emsStream_write(copy.get(), frame, length) != EMS_OK) return;
  _emsClientLink_sendEx(conn->link, nullptr, copy.get(), 4, 2, true);  // unchanged
}

void _emsConnection_forwardCommandToMd(_emsConnection* conn, const uint8_t* frame, uint32_t length) {
  _emsClientLink* link = _emsConnection_getMulticastDaemonLink(conn);
  if (link == nullptr) return;
  std::unique_ptr<_emsStream, void (*)(_emsStream*)> copy(_emsStream_create(length), _emsStream_destroy);
  if (copy != nullptr && _emsStream_write(copy.get(), frame, length) == EMS_OK) {
    // Only the frame type byte after the header changes, to the daemon command type; the rest goes
    // as received.
    _emsStream_getBuffer(copy.get())[kEmsFrameHeaderSize] = static_cast<uint8_t>(kFrameAsyncMdCmd);
    _emsClientLink_sendEx(link, nullptr, copy.get(), 4, 2, false);
  }
  _emsClientLink_release(link);
}

bool _emsConnection_hasMulticastConsumer(_emsConnection* conn) {
  std::lock_guard<_emsMutex> g(conn->consumersLock);
  // Tests createdAsMulticast, not the isMulticast flag that closeMd tests.
  return std::any_of(conn->consumers.begin(), conn->consumers.end(),
                     [](const auto& entry) { return entry.second->createdAsMulticast && !entry.second->closed; });
}

void _emsConnection_startReInitThread(_emsConnection* conn) {
  std::lock_guard<_emsMutex> g(conn->md_reInitThreadLock);
  // No thread is started once the connection is closed.
  if (conn->closed) return;
  if (conn->md_reInitRunning) {
    conn->md_reInitAgain = true;  // the running thread goes round once more
    return;
  }
  if (conn->md_reInitThread != nullptr) {
    // The previous one has ended (or is about to): it only needs joining.
    _emsThread_Join(conn->md_reInitThread);
    _emsThread_Destroy(conn->md_reInitThread);
    conn->md_reInitThread = nullptr;
  }
  // The thread holds a connection reference and a library reference, which ReInitMain releases
  // when it ends.
  _emsObjectId_Retain(conn);
  _libemsGlobal_Retain();
  conn->md_reInitRunning = true;
  conn->md_reInitAgain = false;
  // If the thread cannot be created, the flags and both references are undone.
  if (_emsThread_Create(&conn->md_reInitThread, ReInitMain, conn) != EMS_OK) {
    conn->md_reInitThread = nullptr;
    conn->md_reInitRunning = false;
    _libemsGlobal_Release();
    _emsObjectId_ReleaseEx(conn, false);
  }
}

void _emsConnection_joinReInitThread(_emsConnection* conn) {
  _emsThread* thread = nullptr;
  {
    std::lock_guard<_emsMutex> g(conn->md_reInitThreadLock);
    // The handle is taken under the lock and joined after it is released, since the ending thread
    // takes md_reInitThreadLock itself.
    thread = conn->md_reInitThread;
    conn->md_reInitThread = nullptr;
  }
  if (thread == nullptr) return;
  _emsThread_Join(thread);
  _emsThread_Destroy(thread);
}

}  // namespace ems
