// The connection factory, the connection, the session and the producer of the EMS client.
//
// `_emsConnectionFactory` (kind 18) holds the server URL and the connect settings.
// `_emsConnection` (kind 8) is one logged-in client session over one link: it connects over its
// attempts, logs in, dispatches the frames its link's reader receives (replies, flow requests,
// asynchronous commands), and closes; a lost link marks it closing, wakes its control requests with
// status 8 and every other pending request with status 2, and closes its sessions. A connection
// made from a ','-list of several URLs first tries to switch: it logs in on the next server of the
// list with its link's reader, wakes the pending requests with status 4 (those sent with resend go
// again to the new server) and keeps its sessions, producers and consumers; only when every attempt
// fails is the loss reported as above. A connection whose consumers the server feeds by multicast
// has a second link, to a local multicast daemon (conn/mcast.h).
// `_emsSession` (kind 14) serialises its publishes and requests under `sessionLock` and writes every
// outgoing message into one reusable stream. `_emsMsgProducer` (kind 12) stamps and sends messages.
//
// Ownership: every record is reference-counted through the handle registry (core/object_id.h). A
// connection holds the creation reference of its link and one reference per session in `sessions`;
// a session holds its connection, a producer its session and destination.
//
// Threads and locks: exported calls hold the object's registry lock (`lock`) for the whole call; the
// link's reader thread never takes a registry lock, only the internal locks below, so a closing
// call can join the reader while holding its object's lock. Order: producer `plock`, session
// `sessionLock`, connection `connLock`, link locks. `connLock` is released while a request waits.
// The receive side (consumer/consumer.h) takes a session's `dispatchLock` before its `localLock`
// before a consumer's `consLock`; the reader files incoming messages under the first two.
#ifndef EMS_CONN_CONNECTION_H_
#define EMS_CONN_CONNECTION_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "containers/property_hash.h"
#include "core/object_id.h"
#include "dest/destination.h"
#include "ems/connection.h"
#include "consumer/msg_queue.h"
#include "link/link.h"
#include "link/url.h"
#include "msg/msg.h"
#include "sys/client_lock.h"
#include "sys/thread.h"
#include "wire/stream.h"

namespace ems {

enum : int32_t { EMS_CLOSED_USER = 1, EMS_CLOSED_SERVER = 2, EMS_CLOSED_TIMEOUT = 3 };

// Control frame types.
enum : int32_t {
  kFrameInitConnection = 12,
  kFrameDestroyConnection = 13,
  kFrameStartConnection = 14,
  kFrameStopConnection = 15,
  kFrameInitSession = 16,
  kFrameDestroySession = 17,
  kFrameInitConsumer = 21,
  kFrameDestroyConsumer = 22,
  kFrameInitProducer = 23,
  kFrameDestroyProducer = 24,
  kFrameStartConsumer = 27,
  kFrameStopConsumer = 28,
  kFrameRidFlowRequest = 29,
  kFrameFlowRequest = 30,
  kFrameTmpDestDestroy = 35,
  kFrameTmpDestCreate = 45,
  kFrameFlowResponse = 31,
  kFrameAsyncClientCmd = 88,
};

class _emsConnectionFactory : public _emsObjectIdRec {
 public:
  _emsConnectionFactory() : _emsObjectIdRec(kObjConnectionFactory) {}
  ~_emsConnectionFactory() override { _emsPropertyHash_destroy(properties); }

  std::string url = kDefaultServerUrl;
  _emsPropertyHash* properties = nullptr;  // guarded by flock
  std::string clientID;
  _emsMutex flock;
};

class _emsSession;
class _emsMsgConsumer;

class _emsConnection : public _emsObjectIdRec {
 public:
  _emsConnection() : _emsObjectIdRec(kObjConnection) {}
  ~_emsConnection() override;

  std::string server_version = "<unknown>";
  int16_t server_version_major = 0, server_version_minor = 0, server_version_update = 0, server_version_build = 0;
  std::string userName;
  std::vector<uint8_t> password;  // scrambled
  int64_t connid = 0;
  std::vector<_emsURL> urls;
  int32_t urlIndex = 0;  // written under connLock once the connection is open (a switch moves it)
  std::string clientID;
  std::atomic<bool> started{false};
  std::atomic<bool> closed{false};
  std::atomic<bool> closing{false};
  bool clear = true;
  bool secure = false;
  bool flowControl = false;
  int32_t npsend_mode = 0;
  int32_t maxMsgSize = 0;
  bool jms20CompliantDeliveryCount = false;
  bool compliantTempDests = false;                      // login reply "ctd"
  bool compliantConsumers = false;                      // login reply "compc": closes carry "dlist"
  // Multicast: whether this client offers it ("mc_enabled" in the login), the daemon URL of the
  // factory, and whether the server announced it in its last login reply.
  bool multicastEnabled = true;
  std::string multicastDaemon;
  std::atomic<bool> serverMcastEnabled{false};
  // Temporary destinations are kept while the server confirms "newtmp", so that a switch can
  // announce them to the next server. By name, one reference each; guarded by tempDestsLock.
  std::atomic<bool> newTempDests{true};
  std::map<std::string, _emsDestination*> tempDests;
  _emsMutex tempDestsLock;
  _emsClientLink* link = nullptr;
  _emsMutex connLock;                                   // state flags and control requests
  std::unordered_map<int64_t, _emsSession*> sessions;   // one reference each; guarded by sessionsLock
  _emsMutex sessionsLock;
  std::unordered_map<int64_t, _emsMsgConsumer*> consumers;  // by consumer id, one reference each;
  _emsMutex consumersLock;                                   // guarded by consumersLock
  // Limit of every request's wait for its reply, in ms: 0 (none) until the login sets 60000.
  int64_t requestTimeout = 0;
  int32_t requestPriority = 0;
  int32_t connect_attempt_count = 2, connect_attempt_delay = 500, connectAttemptTimeout = 0;
  // Fault-tolerant switch (more than one URL): attempts, pause and per-attempt time-out.
  int32_t reconnect_attempt_count = 4, reconnect_attempt_delay = 500, reconnectAttemptTimeout = 0;
  int32_t pingInterval = 0;
  // Zeroed by a switch until its login: the heartbeat checker reads them from its own thread.
  std::atomic<int32_t> serverHeartbeatClient{0}, clientTimeoutServer{0};
  std::atomic<int16_t> traceTarget{0};
  std::atomic<int64_t> UTCoffset{0};
  std::atomic<int32_t> closedReason{0};
  std::string closedReasonString;
  std::unordered_set<int32_t> connectionRequests;       // guarded by connectionRequestsLock
  _emsMutex connectionRequestsLock;
  _emsMutex processLock;
  bool linkDestroyed = false;                           // guarded by connLock

  // The multicast daemon part (conn/mcast.h). `md_lock` guards these fields and is held only
  // briefly: never while a request waits, a link connects or a reader is joined. It comes before
  // connectionRequestsLock and the links' locks.
  _emsClientLock md_lock;                  // with a condition: waits for a daemon connect under way
  int64_t md_connid = 0;                   // the daemon's connection id ("mdconid")
  std::vector<_emsURL> md_urls;
  int32_t md_urlIndex = 0;
  _emsClientLink* md_link = nullptr;       // the connected daemon link (creation reference)
  _emsClientLink* md_connectingLink = nullptr;  // a link still connecting (one reference)
  bool md_connecting = false;              // a thread connects the daemon link; others wait
  uint64_t md_generation = 0;              // counts the closes of the daemon part
  int32_t md_refs = 0;                     // multicast consumers that use the daemon link
  std::string md_version = "<unknown>";
  int16_t md_version_major = 0, md_version_minor = 0, md_version_update = 0, md_version_build = 0;
  bool md_closed = true, md_closing = false, md_started = false, md_stopping = false;
  std::vector<_emsClientLink*> md_retiredLinks;  // closed during a server switch, not destroyed yet
  // The re-initialisation thread (one at a time); guarded by md_reInitThreadLock.
  _emsMutex md_reInitThreadLock;
  _emsThread* md_reInitThread = nullptr;
  bool md_reInitRunning = false;
  bool md_reInitAgain = false;
};

// One message handed to a receiver and not yet acknowledged.
struct _emsMsgId {
  int64_t consumerID = 0;
  int64_t sequenceID = 0;
  int32_t cmid = 0;
  bool needAck = false;  // queue consumer: the acknowledgement waits for the server's reply
};

class _emsMsgProducer;

class _emsSession : public _emsObjectIdRec {
 public:
  _emsSession() : _emsObjectIdRec(kObjSession) {}
  ~_emsSession() override;

  _emsConnection* _connection = nullptr;  // one reference
  int32_t ackMode = EMS_AUTO_ACKNOWLEDGE;
  std::string uniqueid;
  std::string msgid;                      // "ID:" + uniqueid + ":"
  int64_t sessid = 0;
  bool ftmode = false;
  std::atomic<bool> closed{false};
  std::atomic<bool> started{false};
  _emsMutex sessionLock;
  _emsMutex localLock;
  std::vector<_emsMsgProducer*> producers;  // guarded by localLock; one reference each
  std::vector<_emsMsgConsumer*> consumers;  // guarded by localLock; one reference each
  _emsStream* sendStream = nullptr;          // guarded by sessionLock
  // Receivers wait on the dispatch lock; the reader thread files messages under it and wakes the
  // receiver that waits on the consumer it filed for.
  _emsClientLock dispatchLock;
  _emsMsgConsumer* dispatchOwner = nullptr;  // guarded by dispatchLock; the consumer whose receiver waits
  int64_t maxSequence = 0;                   // guarded by localLock
  _emsMutex deliveredLock;
  std::vector<_emsMsgId> deliveredList;      // guarded by deliveredLock; in delivery order
  // Consumer-close requests sent without waiting, by response id, until the server's reply; a
  // switch sends them again to the new server. One reference on each request.
  _emsMutex closeConsumerMapLock;
  std::unordered_map<int32_t, emsMsgRecord*> closeConsumerMap;  // guarded by closeConsumerMapLock
};

// Flow-control counters of one producer and destination.
struct _emsMRD {
  int32_t fc_msgs = 0;
  int32_t fc_bytes = 0;
  int64_t fc_time = 0;
};

class _emsMsgProducer : public _emsObjectIdRec {
 public:
  _emsMsgProducer() : _emsObjectIdRec(kObjProducer) {}
  ~_emsMsgProducer() override;

  _emsSession* _session = nullptr;          // one reference
  _emsDestination* _destination = nullptr;  // one reference or none
  int32_t deliveryMode = EMS_PERSISTENT;
  int32_t priority = 4;
  int64_t ttl = 0;
  int64_t deliveryDelay = 0;
  int64_t prodid = 0;
  int32_t npsend_mode = 0;
  _emsMutex plock;
  std::atomic<bool> closed{false};
  std::map<std::pair<int32_t, std::string>, _emsMRD> rates;  // guarded by plock
};

// The time-out of one connect attempt: a thread that shuts the link's socket down when the attempt
// has not completed within its time, which makes the blocked connect, handshake or login fail.
struct _emsConnAttemptInfo {
  _emsClientLock lock;
  bool connectComplete = false;   // guarded by lock
  bool stopped = false;           // guarded by lock
  ems_status exception = EMS_OK;  // guarded by lock: EMS_EXCEPTION once the thread gave up
  double seconds = 0;
  _emsClientLink* link = nullptr;
  const char* threadName = "";
};
// Starts the thread for an attempt of `timeout_ms` on `link` (`info` outlives it).
ems_status _emsConnection_startConnectTimeoutThread(_emsConnAttemptInfo* info, _emsClientLink* link,
                                                    int32_t timeout_ms, const char* thread_name, _emsThread** thread);
// Stands the thread down and joins it; true when it had given up on the attempt.
bool _emsConnection_notifyConnectTimeoutThread(_emsThread* thread, _emsConnAttemptInfo* info, bool completed);
// One connect attempt on `link` bounded by `timeout_ms` (none when 0 or less): the link gets the
// attempt's time-out, a time-out thread named `thread_name` watches `attempt` (connect, handshake,
// login), and an attempt it gave up on ends with EMS_EXCEPTION and `*timed_out`. When the thread
// cannot be started the attempt is made without it, unless `need_thread`: then that status returns.
ems_status _emsConnection_timedAttempt(_emsClientLink* link, int32_t timeout_ms, const char* thread_name,
                                       bool need_thread, const std::function<ems_status()>& attempt,
                                       bool* timed_out);

// The callbacks of the server link. Those that keep the connection alive and give its terminated
// text serve the daemon link too.
_emsLinkEventHandler _emsConnection_serverLinkHandler(_emsConnection* conn);

// The local host's name (empty when the system reports none), determined once.
std::string _emsConnection_localHostName();

// Creation with a factory's settings (Part of the factory's CreateConnection).
ems_status _emsConnection_CreateWithFactory(_emsConnectionFactory* factory, const char* url, const char* user,
                                            const char* password, _emsConnection** out);
// Closes; `disconnected` after a loss (no close request is sent then). First wakes every request
// still waiting for its reply (status 2), so the close never waits for the locks their callers hold.
ems_status _emsConnection_close(_emsConnection* conn, bool disconnected);
int64_t _emsConnection_getUTCoffset(_emsConnection* conn);
std::string _emsConnection_getTerminatedText(_emsConnection* conn);
void _emsConnection_closeSession(_emsConnection* conn, _emsSession* session);
// The connection's sessions at this moment, each with a reference of the caller's (released with
// `_emsObjectId_ReleaseEx(s, false)`), so they can be worked on without holding `sessionsLock`.
std::vector<_emsSession*> _emsConnection_retainSessions(_emsConnection* conn);
// Whether a connect attempt that failed with `st` ends all further attempts (to every URL).
bool _emsConnection_endsAllAttempts(ems_status st);
// The calling thread's last recorded error text without its time stamp; the text of `st` when none
// is recorded.
std::string _emsConnection_lastErrorText(ems_status st);
// Table of temporary destinations (kept only while `newTempDests`): add takes a reference, remove
// drops it; valid is whether `d` is in the table.
void _emsConnection_addTempDest(_emsConnection* conn, _emsDestination* d);
void _emsConnection_removeTempDest(_emsConnection* conn, _emsDestination* d);
bool _emsConnection_isValidTempDest(_emsConnection* conn, _emsDestination* d);

// Fault-tolerant switch, on the server link's reader while the link is marked reconnecting: logs in
// on the next server of the list (after the one in use, that one last) over the reconnect attempts.
// EMS_OK when logged in there; EMS_SERVER_NOT_CONNECTED (recorded) when every attempt failed, or at
// once with one URL. A refusal that carries "cause" ends the attempts and becomes the terminated text.
ems_status _emsConnection_reconnect(_emsConnection* conn);

ems_status _emsSession_close(_emsSession* session, bool disconnected);
// Sends every pending consumer-close request again, under a new response id (after a switch).
void _emsSession_resendPendingCloseConsumerRequests(_emsSession* session);
// Drops every pending consumer-close request: its pending response on the link, the request and
// its entry.
void _emsSession_dropPendingCloseConsumerRequests(_emsSession* session);
// Session side of a switch: drops the consumers' queued messages (the new server sends again what
// was not acknowledged) and writes each open queue consumer's state into `qcstate`: var-long
// consumer id, boolean activated, boolean receiving, 32-bit receive id.
ems_status _emsSession_onFTSwitch(_emsSession* session, _emsStream* qcstate);
// Follow the connection's start and stop; start wakes every waiting receiver.
void _emsSession_start(_emsSession* session);
void _emsSession_stop(_emsSession* session);
// Files a message the reader received for `consumer` (the caller keeps its own reference).
ems_status _emsSession_postMessage(_emsSession* session, _emsMsgConsumer* consumer, emsMsgRecord* message,
                                   bool wake);
// Dispatch of one frame that the reader of `link` received (`link_type` 0 the server link, 1 the
// multicast daemon link): replies, flow requests, commands, status frames and message frames.
ems_status _emsConnection_processMessage(_emsConnection* conn, _emsClientLink* link, int32_t link_type,
                                         const uint8_t* frame, uint32_t length);
// Dispatch of a received message frame (types 1 to 6) to the consumers it lists; the messages are
// marked with `link_type`.
ems_status _emsConnection_dispatchMessage(_emsConnection* conn, const uint8_t* frame, uint32_t length,
                                          int32_t link_type);
// Consumer table of the connection.
void _emsConnection_addConsumer(_emsConnection* conn, _emsMsgConsumer* consumer);
void _emsConnection_removeConsumer(_emsConnection* conn, _emsMsgConsumer* consumer);
// Closing a session: takes every consumer out of the session and the connection and drops its
// queued messages (the consumers' handles stay until their own close).
void _emsSession_dropConsumers(_emsSession* session);
ems_status _emsSession_publish(_emsSession* session, _emsMsgProducer* producer, emsMsgRecord* message);
bool _emsSession_shouldWait(_emsSession* session, _emsMsgProducer* producer, emsMsgRecord* message);

}  // namespace ems

#endif  // EMS_CONN_CONNECTION_H_
