// The multicast daemon part of a connection.
//
// When the server feeds a topic consumer by multicast, the connection opens a second link, to a
// local multicast daemon, with the server's handshake and framing. It logs in there (frame 110),
// tells the daemon about each multicast consumer (116) and passes the daemon's answer to the server
// (124), which decides whether the consumer stays on multicast. Messages that arrive over the
// daemon link are dispatched like those of the server link; status frames of the daemon (124, 118)
// are passed on to the server; a trace-target command of the server (88) goes on to the daemon
// (119). Losing the daemon link closes the multicast consumers after reporting it to the server; a
// daemon link on several URLs first tries to switch to the next one. After a switch of either link
// a re-initialisation thread sets the multicast consumers up again.
//
// The multicast channel protocol itself is the daemon's business: the client only relays.
//
// Ownership: the connection holds the creation reference of the daemon link in `md_link`; the
// link's reader holds a reference to the connection. Threads and locks: `md_lock` (see the
// connection record) guards the daemon fields and is never held while a request waits, a link
// connects or a reader is joined; a daemon link that must go while its reader may be blocked on the
// server link (during a server switch) is retired and destroyed later, off the reader threads.
#ifndef EMS_CONN_MCAST_H_
#define EMS_CONN_MCAST_H_

#include <cstdint>
#include <string>

#include "conn/connection.h"

namespace ems {

class _emsMsgConsumer;

// How the daemon part is closed.
enum class _emsMdClose {
  kUser,        // by the user (or the last consumer going): 111 tells the daemon
  kLost,        // the daemon link was lost
  kServerGone,  // the server link was lost or is being switched: 111 tells the daemon, and the
                // link is retired (destroyed later, off the server's reader)
};

// The daemon URL list for a consumer whose configuration names `mdurl` (may be empty): the
// library's daemon URL when set, else the connection's, else `mdurl`. A single URL is doubled
// ("%s,%s") so that the daemon link can reconnect to the same daemon; without any URL the list is
// "tcp://localhost:7444,tcp://localhost:7444".
std::string _emsConnection_multicastDaemonUrls(_emsConnection* conn, const std::string& mdurl);

// Connects the daemon link to `urls` unless it is connected already (a connect under way on
// another thread is waited for). EMS_OK, `*connected_now` when this call made the link; else the
// failure's status with its text recorded ("Failed to connect to any server at: ...").
ems_status _emsConnection_connectToMulticastDaemon(_emsConnection* conn, const std::string& urls,
                                                   bool* connected_now);
bool _emsConnection_isConnectedToMulticastDaemon(_emsConnection* conn);
// This client registers no multicast exception listener: a multicast event is traced only
// ("Multicast exception conn=%lld status=%s code=%d text=%s", when client tracing is on).
void _emsConnection_traceMulticastEvent(_emsConnection* conn, const char* status, int32_t code, const char* text);
// A new status frame 124 with response id `rid` that reports the failure `err`/`desc` of consumer
// `c` to the server in the daemon's place ("consid", "sessid", "err", "desc", "nmc" 0); null when
// it cannot be made.
emsMsgRecord* _emsConnection_newMulticastFailureStatus(_emsMsgConsumer* c, int32_t rid, int32_t err,
                                                       const std::string& desc);
// The connected daemon link with one reference (the caller releases it), or null.
_emsClientLink* _emsConnection_getMulticastDaemonLink(_emsConnection* conn);
// The daemon's connection id ("mdconid"; 0 before the first daemon login).
int64_t _emsConnection_getMulticastDaemonId(_emsConnection* conn);

// Users of the daemon link: a multicast consumer retains it; the last release disconnects.
// Returns the generation of the daemon part that the retain counted in (a release of an older
// generation, closed meanwhile, counts nothing).
uint64_t _emsConnection_retainMulticastDaemonConnection(_emsConnection* conn);
void _emsConnection_releaseMulticastDaemonConnection(_emsConnection* conn, uint64_t generation);

// Closes the daemon part (nothing when it is not connected). With `close_consumers` the multicast
// consumers are closed; after a loss each first reports status 11 "Multicast Daemon
// disconnected." to the server.
void _emsConnection_closeMd(_emsConnection* conn, _emsMdClose how, bool close_consumers);
// By the user: closes the daemon part; the count of users becomes 0.
void _emsConnection_disconnectFromMulticastDaemon(_emsConnection* conn, bool close_consumers);
// Destroys the daemon links retired during a server switch. Not on a reader thread.
void _emsConnection_reapRetiredMdLinks(_emsConnection* conn);

// Start and stop of the daemon part (frames 112 and 113; nothing without a daemon link).
// EMS_ILLEGAL_STATE "Multicast Daemon Connection is being closed" / "... is closed".
ems_status _emsConnection_startMd(_emsConnection* conn);
ems_status _emsConnection_stopMd(_emsConnection* conn);

// The dispatch's hooks. A daemon status (124) is traced and passed to the server as 123; daemon
// statistics (118) go to the server unchanged; a server command with a new trace target goes to the
// daemon as 119.
void _emsConnection_processMulticastStatus(_emsConnection* conn, const uint8_t* frame, uint32_t length);
void _emsConnection_processMDaemonStats(_emsConnection* conn, const uint8_t* frame, uint32_t length);
void _emsConnection_forwardCommandToMd(_emsConnection* conn, const uint8_t* frame, uint32_t length);

// After a switch: whether some consumer of the connection was set up on multicast, and the
// re-initialisation thread ("EMS Multicast Reinitialization Thread"), which disconnects from the
// daemon and asks every session to set its multicast consumers up again. One runs at a time; a
// start while one runs makes it run once more. Join is for the connection's close.
bool _emsConnection_hasMulticastConsumer(_emsConnection* conn);
void _emsConnection_startReInitThread(_emsConnection* conn);
void _emsConnection_joinReInitThread(_emsConnection* conn);

// The consumer side (consumer/multicast.cc).
//
// Sets up consumer `c` of session `s` on multicast from `config`, a reply that carries "mc" (the
// create reply, or the configuration reply after a switch): connects the daemon link, sends 116,
// passes the daemon's answer (or the failure) to the server as 124 and follows the server's
// "action": 1 keeps multicast, 3 goes on over TCP (both EMS_OK), 2 or anything else fails with
// EMS_EXCEPTION and the failure's text recorded under `function`.
ems_status _emsSession_setUpMulticastConsumer(_emsSession* s, _emsMsgConsumer* c, emsMsgRecord* config,
                                              const char* function);
// Sets every multicast consumer of the session up again after a switch (122, then the set-up and
// the daemon receive). EMS_OK, or the first failure (its consumer closed).
ems_status _emsSession_reInitMulticastConsumers(_emsSession* s);
// Frames about a multicast consumer to the daemon, sent without waiting: 114 (receive start, with
// "cactid") and 117 (close).
void _emsSession_sendToMulticastDaemon(_emsSession* s, _emsMsgConsumer* c, int32_t type, int32_t cactid);
// The consumer no longer uses the daemon link (closed, or gone over to TCP).
void _emsMsgConsumer_releaseMulticast(_emsMsgConsumer* c);

// Frame types of the daemon exchange.
enum : int32_t {
  kFrameMdInitConnection = 110,
  kFrameMdConnectionDestroy = 111,
  kFrameMdConnectionStart = 112,
  kFrameMdConnectionStop = 113,
  kFrameMdConsumerStart = 114,
  kFrameMdConsumerInit = 116,
  kFrameMdConsumerDestroy = 117,
  kFrameMdStats = 118,
  kFrameAsyncMdCmd = 119,
  kFrameMulticastConfigRequest = 122,
  kFrameMulticastClientStatus = 123,
  kFrameMulticastDaemonStatus = 124,
};

}  // namespace ems

#endif  // EMS_CONN_MCAST_H_
