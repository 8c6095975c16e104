// `_emsClientLink`: the TCP link under one EMS connection.
//
// The link owns the socket to one server: it connects and performs the handshake, frames and writes
// outgoing frames, runs the reader thread that cuts the byte stream into frames and hands each to
// its owner, matches replies to pending requests by response id, pings, and reports a lost socket
// to its owner exactly once. When the owner can switch servers (several URLs), the reader first
// asks it to: the owner then reconnects this same link to another server, on the reader thread and
// under the send lock, and the reader goes on reading from the new socket. Everything above the frame header and the response id is the owner's,
// reached through the event handler's callbacks.
//
// Ownership: reference-counted. The owner holds the creation reference and gives it back with
// _emsClientLink_destroy, which first stops the per-connection pinger and joins the reader thread;
// the reader, the pingers and the process-wide pinger list hold references of their own while they
// use the link. The socket descriptor is closed only when no thread can still use it (after the
// reader has been joined, on the connecting thread, or on the reader during a switch under the
// write lock while senders are held off by the send lock); other threads only shut it down, which
// wakes a blocked read or write without the risk of a reused descriptor number. Pings are written
// only on a connected link, so a switch's handshake never gets one.
//
// Received frames are untrusted: a header whose magic is wrong, or whose length is negative above
// the ping form or larger than kEmsMaxFrameLength, drops the link with EMS_EXCEPTION. The frame
// buffer grows only as bytes actually arrive, so a lying length cannot make the reader allocate
// what the peer never sends.
//
// Thread-safety: lock order is the send lock, then the link lock (`lock`), then `writeLock`; pings
// and flow responses take `writeLock` alone, so a ping is never written inside a frame. A pending
// request is completed under the link lock and its own lock.
#ifndef EMS_LINK_LINK_H_
#define EMS_LINK_LINK_H_

#include <atomic>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/response.h"
#include "ems/status.h"
#include "link/url.h"
#include "sys/client_lock.h"
#include "sys/client_thread.h"
#include "sys/mutex.h"
#include "sys/thread.h"
#include "wire/stream.h"

struct emsMsgRecord;

namespace ems {

enum : int32_t { kLinkConnecting = 0, kLinkConnected = 1, kLinkClosed = 3 };

// The owner's callbacks. `handlerObj` is passed to each.
struct _emsLinkEventHandler {
  void* handlerObj = nullptr;
  // The link is gone; `closed_by_owner` when the owner had started closing.
  void (*onEventDisconnected)(void* owner, bool closed_by_owner, ems_status status) = nullptr;
  // One received frame (header included), valid during the call only.
  ems_status (*onEventProcessMessage)(void* owner, const uint8_t* frame, uint32_t length) = nullptr;
  // Switch to another server: 1 when connected to one.
  int (*onEventReconnect)(void* owner) = nullptr;
  // The owner's closed-reason text into `out`; false when it has none.
  bool (*getTerminatedText)(void* owner, std::string* out) = nullptr;
  void (*retainObj)(void* owner) = nullptr;
  void (*releaseObj)(void* owner) = nullptr;
};

struct _emsClientLink {
  std::atomic<int32_t> refs{1};
  _emsURL linkURL;
  _emsMutex lock;                                       // guards responses and the setters' fields
  std::unordered_map<int32_t, _emsResponse*> responses;  // guarded by lock
  std::atomic<int32_t> state{kLinkConnecting};
  _emsClientLock sendLock;
  std::atomic<int64_t> lastActiveTime{0};               // monotonic ms of the last header read
  int32_t connectAttemptTimeout = 0;
  std::atomic<int32_t> protocolVersion{-1};
  std::string userName;                                 // guarded by lock
  std::vector<uint8_t> password;                        // scrambled; guarded by lock
  std::string linkId;                                   // guarded by lock
  bool shouldReconnect = false;
  // 1 while the owner switches this link to another server (on the reader thread, under the send
  // lock); the link then counts as not closed and a disconnect does not wait for the reader.
  std::atomic<bool> reconnecting{false};
  // Counts the sockets this link has connected; a sender that waits for a switch watches it.
  std::atomic<uint32_t> epoch{0};
  _emsLinkEventHandler eventHandler;
  _emsMutex closingLock;
  bool closing = false;                                 // guarded by closingLock
  int32_t type = -1;                                    // 0 server link

  // TCP part.
  _emsThread* linkReader = nullptr;                     // guarded by shutdownLock
  std::atomic<bool> needPing{false};
  std::atomic<bool> readerStarted{false};
  _emsClientLock shutdownLock;
  _emsMutex writeLock;
  _emsMutex localPingerLock;
  _emsClientThread* localPinger = nullptr;              // guarded by localPingerLock
  int64_t localPingerIvl = 60000;
  std::atomic<int> socket{-1};
  std::vector<uint8_t> readBuf;                          // reader's thread only
  std::vector<uint8_t> blindBuffer;                      // reader's thread only
  uint32_t mark = 0;
  uint32_t limit = 0;
  static constexpr uint32_t kCapacity = 32768;
  _emsStream* sendStream = nullptr;                      // guarded by sendLock
};

// Creation: state 0 with a copy of the URL. EMS_INVALID_ARG for a missing handler or out-parameter;
// EMS_INVALID_PROTOCOL for a protocol other than tcp and tcp2.
ems_status _emsClientLink_create(const _emsLinkEventHandler& handler, const _emsURL& url, _emsClientLink** out);
void _emsClientLink_retain(_emsClientLink* link);
void _emsClientLink_release(_emsClientLink* link);

void _emsClientLink_setConnectAttemptTimeout(_emsClientLink* link, int32_t ms);
void _emsClientLink_setUserNamePassword(_emsClientLink* link, const std::string& user,
                                        const std::vector<uint8_t>& scrambled);
void _emsClientLink_setLinkId(_emsClientLink* link, const std::string& id);
std::string _emsClientLink_getLinkId(_emsClientLink* link);
void _emsClientLink_setType(_emsClientLink* link, int32_t type);
void _emsClientLink_setReconnect(_emsClientLink* link, bool on);

// Socket and handshake; state 1 on success. EMS_INVALID_HOSTNAME, EMS_OS_ERROR or
// EMS_SERVER_NOT_CONNECTED with "Failed to connect to the server at %s".
ems_status _emsClientLink_connect(_emsClientLink* link);
// Connects the same link to another server (socket and handshake; state 1 on success), for a
// fault-tolerant switch on the reader thread. The URL must use the link's protocol, else
// EMS_INVALID_PROTOCOL with "Invalid Protocol in reconnect URL %s"; a failure records
// "Connect failed with %s, URL=..." and puts the previous URL back.
ems_status _emsClientLink_reconnect(_emsClientLink* link, const _emsURL& url);
// Shuts down and closes the socket (socket -1). Only for the thread that reads the link (the reader,
// or the connecting thread before the reader runs), so no other thread can hold the descriptor.
void _emsClientLink_closeSocket(_emsClientLink* link);
// Starts the reader thread (once). EMS_ILLEGAL_STATE on a closed link.
ems_status _emsClientLink_start(_emsClientLink* link);

// Writes one frame: the message serialised into the link's stream, or the frame already in
// `stream` (its bytes up to the cursor). Resend modes: 1 resend, 2 fail on a server switch, 3 drop.
// With `reconnect` false a write failure counts as success: the reader reports the loss. With
// `reconnect` on a link that can switch servers, a failed write waits (the send lock released)
// until the reader has switched: then by the mode the frame is written again on the new socket
// (1), the send fails with EMS_EXCEPTION "Send failed due to fault-tolerant switch" (2), or it is
// done without the frame (3); a switch that fails gives EMS_SERVER_NOT_CONNECTED.
ems_status _emsClientLink_sendEx(_emsClientLink* link, emsMsgRecord* message, _emsStream* stream, int priority,
                                 int resend_mode, bool reconnect);

// A request that expects a reply (registered under `response_id` before it is sent). With
// `blocking` the call waits until the reply arrives or the link wakes it; `*reply` (optional) gets
// the reply, or null after a wake-up. `timeout` bounds the whole wait: above 0 in milliseconds
// (the connection's request time-out), below -1 in seconds (its absolute value); -1 and 0 wait
// without limit. A wait that reaches its limit fails with EMS_TIMEOUT ("Timeout"): the request is
// taken out of the table first, so a reply that comes later is dropped. A request woken by a
// fault-tolerant switch (status 4) is sent again on the new server with `resend` (within the same
// limit); without it the call fails with EMS_SERVER_NOT_CONNECTED "Send failed due to
// fault-tolerant switch".
ems_status _emsClientLink_sendRequestEx(_emsClientLink* link, emsMsgRecord* request, _emsStream* stream,
                                        int32_t response_id, int64_t timeout, _emsResponseCallback callback,
                                        void* closure, bool resend, bool blocking, emsMsgRecord** reply);
ems_status _emsClientLink_sendRequestMsgTimeout(_emsClientLink* link, emsMsgRecord* request, int64_t timeout,
                                                emsMsgRecord** reply);
// Sends and reads the reply on the calling thread, before the reader runs (the login).
ems_status _emsClientLink_syncSendRequest(_emsClientLink* link, emsMsgRecord* request, emsMsgRecord** reply);
// Completes the pending request `response_id` with `reply` (retained). Called by the owner's dispatch.
ems_status _emsClientLink_processResponse(_emsClientLink* link, emsMsgRecord* reply, int32_t response_id);
// Drops and destroys the pending request `response_id`, one sent without waiting.
void _emsClientLink_removeResponse(_emsClientLink* link, int32_t response_id);
// Wakes every pending request / the listed ones with `status` (2 closed, 4 switch, 8 lost).
void _emsClientLink_pushRequests(_emsClientLink* link, uint16_t status);
void _emsClientLink_pushConnectionRequests(_emsClientLink* link, uint16_t status,
                                           std::unordered_set<int32_t>* ids);

// Per-connection pinger every `seconds` (> 0); an existing one stays.
ems_status _emsClientLink_setPing(_emsClientLink* link, int32_t seconds);
ems_status _emsClientLink_sendPing(_emsClientLink* link);
ems_status _emsClientLink_sendFlowResponse(_emsClientLink* link);

// Shuts the socket down (both directions) without closing the descriptor: a blocked read or write
// on another thread fails at once. Safe from any thread.
void _emsClientLink_shutdownSocket(_emsClientLink* link);
// Leaves the pinger list, marks the link closed, shuts the socket down and waits for the reader's
// end (unless called on the reader itself).
ems_status _emsClientLink_disconnect(_emsClientLink* link);
// Stops the pinger, joins the reader and drops the owner's reference.
void _emsClientLink_destroy(_emsClientLink* link);

// Whether the calling thread is the link's reader.
bool _emsClientLink_isReaderThread(_emsClientLink* link);
bool _emsClientLink_isConnected(_emsClientLink* link);
bool _emsClientLink_isClosed(_emsClientLink* link);
void _emsClientLink_setClosing(_emsClientLink* link);
bool _emsClientLink_isClosing(_emsClientLink* link);

// For tests: whether the process-wide pinger thread runs, and how many links it serves.
bool LinkPingerRunningForTesting();
size_t LinkPingerListSizeForTesting();

}  // namespace ems

#endif  // EMS_LINK_LINK_H_
