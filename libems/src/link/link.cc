/*
 * Runs a client's TCP link to a server: it connects and handshakes, writes frames, reads frames on
 * its own reader thread for the owner's event handler, matches replies to waiting requests and
 * sends keep-alive pings. The expected order is _emsClientLink_create, _emsClientLink_connect,
 * then _emsClientLink_start; before start, _emsClientLink_syncSendRequest reads the reply itself.
 * Senders go through sendLock and write under writeLock. Each request sits in the link's response
 * table until a reply, a timeout or a wake-up takes it out. On a read failure the reader may move
 * the link to another server, which bumps epoch.
 */
#include "link/link.h"

#include <arpa/inet.h>
#include <errno.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "conn/scramble.h"
#include "core/error.h"
#include "core/library.h"
#include "ems/error_context.h"
#include "ems/library.h"
#include "msg/msg.h"
#include "sys/clock.h"
#include "sys/net.h"
#include "trace/trace.h"
#include "wire/byte_order.h"
#include "wire/limits.h"

namespace ems {
namespace {

// Sent unchanged by _emsClientLink_sendPing. ReadWireMsg takes any frame whose length field is no
// more than the header size as a ping and reports it with length 0.
constexpr uint8_t kPingFrame[8] = {0x00, 0x00, 0x00, 0x08, 0x99, 0x55, 0xEE, 0xAA};
// Sent unchanged by _emsClientLink_sendFlowResponse, which, unlike a ping, writes without checking
// the link state.
constexpr uint8_t kFlowResponseFrame[9] = {0x00, 0x00, 0x00, 0x09, 0x99, 0x55, 0xEE, 0xAA, 0x1F};
// Starting capacity of the link's own serialisation stream.
constexpr uint32_t kSendStreamSize = 20480;
// After a send, an own stream whose buffer grew past this is swapped for a fresh kSendStreamSize
// one. A single 300 KB message therefore does not keep a 300 KB buffer alive for the rest of the
// link's life.
constexpr uint32_t kSendStreamLimit = 102400;
// The frame buffer grows by at most this much per read, so it follows the bytes that arrive.
constexpr uint32_t kFrameGrowStep = 1u << 20;

// Process-wide pinger: the links it serves and its thread.
_emsMutex& LinkGlobalLock() {
  // Allocated and never deleted, so the mutex is never destroyed and stays usable even from code
  // running during static destruction. Where both locks are held, LinkPingerLock is taken before
  // LinkGlobalLock.
  static _emsMutex* m = new _emsMutex();
  return *m;
}
_emsMutex& LinkPingerLock() {
  static _emsMutex* m = new _emsMutex();
  return *m;
}
// Each link appears at most once, because AddToPingerList checks before pushing;
// RemoveFromPingerList drops the list's reference after leaving the lock.
std::vector<_emsClientLink*> g_pingerList;            // guarded by LinkGlobalLock; one reference each
_emsClientThread* g_pinger = nullptr;                 // guarded by LinkPingerLock

// These are the statuses WriteFunc and ReadFunc give for a broken socket. ReaderMain and Handshake
// treat them as a lost connection rather than a protocol error.
bool IsIoStatus(ems_status st) { return st == EMS_IO_FAILED || st == EMS_INVALID_IO_SOURCE; }

// Text for an operation on a closed link: the handler's getTerminatedText when it exists and
// returns true, else the generic illegal-state text.
std::string TerminatedText(_emsClientLink* link) {
  std::string text;
  if (link->eventHandler.getTerminatedText != nullptr &&
      link->eventHandler.getTerminatedText(link->eventHandler.handlerObj, &text)) {
    return text;
  }
  return emsStatus_GetText(EMS_ILLEGAL_STATE);
}

// Writes the whole buffer under the write lock. EMS_IO_FAILED on any failure.
ems_status WriteFunc(_emsClientLink* link, const uint8_t* bytes, size_t length) {
  if (bytes == nullptr || length == 0) return EMS_INVALID_ARG;
  // Holding writeLock for the whole loop keeps frames from different threads from interleaving on
  // the socket, and makes _emsClientLink_closeSocket wait until a write in progress is done.
  std::lock_guard<_emsMutex> guard(link->writeLock);
  int fd = link->socket.load();
  if (fd < 0) return EMS_IO_FAILED;
  size_t done = 0;
  // piece_limit starts at the whole length and only shrinks after ENOBUFS: the first gives 64 KiB
  // pieces, the second and later give 2 KiB ones. Seven in a row without progress fail the write.
  // Progress resets the count but not the piece size.
  size_t piece_limit = length;
  int nobufs = 0;
  while (done < length) {
    size_t piece = std::min(length - done, piece_limit);
    // MSG_NOSIGNAL turns a write to a peer-closed socket into an error return instead of SIGPIPE.
    // A result of 0, or any errno other than EINTR and ENOBUFS, ends in EMS_IO_FAILED.
    ssize_t n = ::send(fd, bytes + done, piece, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<size_t>(n);
      nobufs = 0;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == ENOBUFS) {
      ++nobufs;
      if (nobufs >= 7) return EMS_IO_FAILED;
      piece_limit = nobufs >= 2 ? 2048 : 65536;
      continue;
    }
    return EMS_IO_FAILED;
  }
  // A completed write counts as traffic, so the next shared-pinger pass sends no ping.
  link->needPing = false;
  return EMS_OK;
}

// Reads exactly n bytes through the read-ahead buffer (reader or connecting thread only).
ems_status ReadFunc(_emsClientLink* link, uint8_t* dest, uint32_t n) {
  // The buffer is made lazily with kCapacity bytes. mark..limit is the part already received but
  // not yet handed out.
  if (link->blindBuffer.empty()) {
    link->blindBuffer.resize(_emsClientLink::kCapacity);
    link->mark = link->limit = 0;
  }
  // When enough bytes are already buffered, the request is served without touching the socket.
  uint32_t have = link->limit - link->mark;
  if (have >= n) {
    std::memcpy(dest, link->blindBuffer.data() + link->mark, n);
    link->mark += n;
    return EMS_OK;
  }
  // Otherwise the buffered tail goes out first and the buffer is emptied.
  std::memcpy(dest, link->blindBuffer.data() + link->mark, have);
  uint32_t delivered = have;
  link->mark = link->limit = 0;
  int nobufs = 0;
  while (delivered < n) {
    int fd = link->socket.load();
    if (fd < 0) return EMS_IO_FAILED;
    uint32_t remaining = n - delivered;
    // A remainder of at least kCapacity bytes is read straight into dest. Smaller ones read up to
    // a full buffer and keep the surplus. Example: n = 12 with 4 buffered copies 4 bytes and asks
    // recv for kCapacity; if 100 arrive, 8 go to dest, and mark = 8, limit = 100 keep 92 bytes for
    // the next call.
    bool direct = remaining >= _emsClientLink::kCapacity;
    uint8_t* target = direct ? dest + delivered : link->blindBuffer.data();
    size_t ask = direct ? remaining : _emsClientLink::kCapacity;
    // After ENOBUFS the request is capped, to 64 KiB after the first and 2 KiB after later ones;
    // the sixth in a row fails the read.
    if (nobufs > 0) ask = std::min<size_t>(ask, nobufs >= 2 ? 2048 : 65536);
    ssize_t got = ::recv(fd, target, ask, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && errno == ENOBUFS) {
      if (++nobufs >= 6) return EMS_IO_FAILED;
      continue;
    }
    // A result of 0 means the peer closed the connection, and it fails the read like an error.
    if (got <= 0) return EMS_IO_FAILED;
    nobufs = 0;
    if (direct) {
      delivered += static_cast<uint32_t>(got);
    } else {
      uint32_t use = std::min<uint32_t>(static_cast<uint32_t>(got), remaining);
      std::memcpy(dest + delivered, link->blindBuffer.data(), use);
      delivered += use;
      link->mark = use;
      link->limit = static_cast<uint32_t>(got);
    }
  }
  return EMS_OK;
}

// Wakes every thread waiting on sendLock, such as SendFrame's wait for a switch, so it rechecks
// the state and epoch.
void WakeSenders(_emsClientLink* link) {
  link->sendLock.Lock();
  link->sendLock.NotifyAll();
  link->sendLock.Unlock();
}

// Drops the link at once after a frame that lies (bad magic or impossible length).
ems_status RefuseFrame(_emsClientLink* link) {
  // Used both for a bad magic and for a length above kEmsMaxFrameLength. It closes the link, shuts
  // the socket and wakes senders, and its EMS_EXCEPTION makes ReaderMain report the disconnect.
  std::fprintf(stderr, "TcpLink Error: invalid magic in the message (url=%s)\n", link->linkURL.url.c_str());
  link->state = kLinkClosed;
  _emsClientLink_shutdownSocket(link);
  WakeSenders(link);
  _emsLocalErrorString_Write("_emsClientLinkTcp_readWireMsg", "TcpLink Error: invalid magic in the message (url=%s)",
                             link->linkURL.url.c_str());
  return EMS_EXCEPTION;
}

// Reads one frame into readBuf. `*length` 0 for a ping (or when the link closed meanwhile).
ems_status ReadWireMsg(_emsClientLink* link, uint32_t* length) {
  *length = 0;
  // A closed link gives an empty result, which callers take as "nothing read".
  if (link->state == kLinkClosed) return EMS_OK;
  uint8_t header[kEmsFrameHeaderSize];
  ems_status st = ReadFunc(link, header, sizeof header);
  // Cleared right after the header read, even when that read failed, so incoming traffic also
  // counts as activity for the pinger.
  link->needPing = false;
  // The link may have been closed while this thread was blocked reading. That case is reported as
  // empty, not as an I/O error.
  if (link->state == kLinkClosed) return EMS_OK;
  if (st != EMS_OK) return st;
  link->lastActiveTime = MonotonicMilliseconds();
  if (std::memcmp(header + 4, kEmsFrameMagic, 4) != 0) return RefuseFrame(link);
  // Big-endian total length from the first four header bytes; it counts the header itself.
  int32_t total = static_cast<int32_t>((uint32_t{header[0]} << 24) | (uint32_t{header[1]} << 16) |
                                       (uint32_t{header[2]} << 8) | uint32_t{header[3]});
  // A frame with no body is treated as a ping: it is traced and reported with length 0.
  if (total <= static_cast<int32_t>(kEmsFrameHeaderSize)) {
    _emsTrace_Ping(_emsClientLink_getLinkId(link).c_str(), true);
    return EMS_OK;
  }
  if (static_cast<uint32_t>(total) > kEmsMaxFrameLength) return RefuseFrame(link);
  const uint32_t size = static_cast<uint32_t>(total);
  // readBuf is only grown here. Its 2048-byte floor lets small frames need no resize.
  if (link->readBuf.size() < 2048) link->readBuf.resize(2048);
  std::memcpy(link->readBuf.data(), header, sizeof header);
  uint32_t have = kEmsFrameHeaderSize;
  // Example: a 3 MiB frame is read in 1 MiB steps, with the last step taking the remainder, and
  // readBuf is grown before each step. A peer that claims a large length and then stops sending
  // costs only what it sent plus one step.
  while (have < size) {
    uint32_t step = std::min(size - have, kFrameGrowStep);
    if (link->readBuf.size() < have + step) {
      // resize can throw; the failure is returned as EMS_NO_MEMORY instead of leaving the reader
      // thread as an exception.
      try {
        link->readBuf.resize(have + step);
      } catch (const std::bad_alloc&) {
        return EMS_NO_MEMORY;
      }
    }
    st = ReadFunc(link, link->readBuf.data() + have, step);
    if (st != EMS_OK) return st;
    have += step;
  }
  _emsTrace_MsgIn(_emsClientLink_getLinkId(link).c_str(), link->readBuf.data(), size);
  link->needPing = false;
  *length = size;
  return EMS_OK;
}

// Removes the link and drops the list's reference outside the lock. When the list becomes empty,
// it stops the shared pinger thread.
void RemoveFromPingerList(_emsClientLink* link) {
  bool empty = false;
  bool removed = false;
  {
    std::lock_guard<_emsMutex> g(LinkGlobalLock());
    auto it = std::find(g_pingerList.begin(), g_pingerList.end(), link);
    if (it != g_pingerList.end()) {
      g_pingerList.erase(it);
      removed = true;
    }
    empty = g_pingerList.empty();
  }
  if (removed) _emsClientLink_release(link);
  if (!empty) return;
  // Both locks are taken in AddToPingerList's order. The list is checked again because another
  // link may have joined between the two lock scopes.
  std::lock_guard<_emsMutex> pg(LinkPingerLock());
  {
    std::lock_guard<_emsMutex> g(LinkGlobalLock());
    if (!g_pingerList.empty()) return;  // a new link joined meanwhile: its pinger stays
  }
  if (g_pinger != nullptr) {
    _emsClientThread_interrupt(g_pinger, nullptr, nullptr, true);
    _emsClientThread_destroy(g_pinger);
    g_pinger = nullptr;
  }
}

// One pass of the shared pinger. Each link is retained while copied, so none is freed while the
// pass writes pings without holding LinkGlobalLock.
ems_status PingerPass(void*) {
  std::vector<_emsClientLink*> copy;
  {
    std::lock_guard<_emsMutex> g(LinkGlobalLock());
    for (_emsClientLink* l : g_pingerList) {
      _emsClientLink_retain(l);
      copy.push_back(l);
    }
  }
  for (_emsClientLink* l : copy) {
    bool has_local;
    {
      std::lock_guard<_emsMutex> g(l->localPingerLock);
      has_local = l->localPinger != nullptr;
    }
    // Links with their own pinger are skipped; that pinger pings them on its own interval.
    if (l->state == kLinkConnected && !has_local) {
      // exchange(true) returns the old mark, which is still true only if no read or write cleared
      // it since the last pass. Example: pass 1 sets it; a frame is sent and clears it; pass 2
      // sets it again without pinging; pass 3 finds it set and pings. An idle link is thus pinged
      // after one to two intervals.
      if (l->needPing.exchange(true)) _emsClientLink_sendPing(l);
    }
    _emsClientLink_release(l);
  }
  return EMS_OK;
}

// Joins the link to the shared list, taking one reference, and starts the pinger thread if none
// runs and pingInterval is positive. With a zero interval or a failed start, the link stays listed
// without a running thread.
void AddToPingerList(_emsClientLink* link) {
  std::lock_guard<_emsMutex> pg(LinkPingerLock());
  {
    std::lock_guard<_emsMutex> g(LinkGlobalLock());
    if (std::find(g_pingerList.begin(), g_pingerList.end(), link) != g_pingerList.end()) return;
    _emsClientLink_retain(link);
    g_pingerList.push_back(link);
  }
  int32_t interval = Settings().pingInterval.load();
  if (g_pinger == nullptr && interval > 0) {
    if (_emsClientThread_create(&g_pinger, PingerPass, nullptr, false, interval) != EMS_OK) return;
    _emsClientThread_setName(g_pinger, "EMS Connections Pinger");
    if (_emsClientThread_start(g_pinger) != EMS_OK) {
      _emsClientThread_destroy(g_pinger);
      g_pinger = nullptr;
    }
  }
}

// Resolves the host to at most two addresses and tries them in order, keeping the first that
// connects. On failure it returns the status of the last attempt.
ems_status CreateSocket(_emsClientLink* link) {
  link->state = kLinkConnecting;
  _emsSockAddr addrs[2];
  _emsSockAddr_Init(&addrs[0]);
  _emsSockAddr_Init(&addrs[1]);
  int count = 0;
  ems_status st = _emsSockAddr_GetAllByName(link->linkURL.host.c_str(), &addrs[0], &addrs[1], &count);
  if (st != EMS_OK) return st;
  // Seconds from milliseconds, never below 1, with 2 for an unset value. Examples: 0 gives 2, 2500
  // gives 2, 500 gives 1.
  int timeout = link->connectAttemptTimeout == 0 ? 2 : std::max(1, link->connectAttemptTimeout / 1000);
  ems_status last = EMS_SERVER_NOT_CONNECTED;
  for (int i = 0; i < count; ++i) {
    int fd = _emsSockAddr_CreateSocket(&addrs[i], SOCK_STREAM, 0, false);
    if (fd < 0) {
      last = EMS_OS_ERROR;
      continue;
    }
    int rcv = ems_GetSocketReceiveBufferSize();
    int snd = ems_GetSocketSendBufferSize();
    // A zero library setting means 32 KiB; a negative one leaves the system default in place.
    if (rcv == 0) rcv = 32768;
    if (snd == 0) snd = 32768;
    if (rcv > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcv, sizeof rcv);
    if (snd > 0) setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &snd, sizeof snd);
    if (_emsSockAddr_Connect(fd, &addrs[i], _emsURL_hostPort(link->linkURL), timeout, true) == EMS_OK) {
      // The descriptor is published only after a successful connect, so readers and writers never
      // see a half-open socket.
      link->socket = fd;
      return EMS_OK;
    }
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    last = EMS_SERVER_NOT_CONNECTED;
  }
  return last;
}

// The greeting is 12 bytes: the protocol id in the first word, zeros after. From the server's
// 12-byte answer, the second word becomes protocolVersion and the third goes to
// _ems_HandshakeReply. The link answers with 1, 3 and that result.
ems_status Handshake(_emsClientLink* link) {
  link->shutdownLock.Lock();
  uint8_t words[12] = {};
  _ems_set_int(words, kHandshakeProtocolId);
  ems_status st = WriteFunc(link, words, sizeof words);
  uint8_t answer[12];
  if (st == EMS_OK) {
    st = ReadFunc(link, answer, sizeof answer);
    if (st == EMS_OK) {
      link->protocolVersion = static_cast<int32_t>(_ems_get_int(answer + 4));
      _ems_set_int(words, 1);
      _ems_set_int(words + 4, 3);
      _ems_set_int(words + 8, _ems_HandshakeReply(_ems_get_int(answer + 8)));
      st = WriteFunc(link, words, sizeof words);
    }
  }
  link->shutdownLock.Unlock();
  // Only a completed handshake enrols the link with the shared pinger.
  if (st == EMS_OK) AddToPingerList(link);
  // I/O failures are reported as EMS_SERVER_NOT_CONNECTED, which _emsClientLink_connect uses to
  // pick its error context.
  if (IsIoStatus(st)) st = EMS_SERVER_NOT_CONNECTED;
  return st;
}

// exchange(-1) hands the descriptor to exactly one caller, so two closers never close it twice.
// Later reads and writes see -1 and fail.
void CloseDescriptor(_emsClientLink* link) {
  int fd = link->socket.exchange(-1);
  if (fd >= 0) {
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
  }
}

// Clears readerStarted and wakes _emsClientLink_disconnect, which waits on shutdownLock until the
// flag is false.
void SignalShutdown(_emsClientLink* link) {
  link->shutdownLock.Lock();
  link->readerStarted = false;
  link->shutdownLock.NotifyAll();
  link->shutdownLock.Unlock();
}

// The reader thread. It skips empty results (pings, or a link closed meanwhile) unless the link is
// closed, and hands message frames to onEventProcessMessage. I/O failures may lead to a server
// switch; any other failure aborts the connection.
void* ReaderMain(void* arg) {
  auto* link = static_cast<_emsClientLink*>(arg);
  std::string name = "EMS TCPLink Reader (" + _emsClientLink_getLinkId(link) + ")";
  _emsCurrentThread_SetName(name.c_str());
  // A per-thread error context, whose last error is printed when the connection is aborted.
  emsErrorContext ctx = 0;
  emsErrorContext_Create(&ctx);
  for (;;) {
    uint32_t length = 0;
    ems_status st = ReadWireMsg(link, &length);
    if (st == EMS_OK && length == 0) {
      if (link->state == kLinkClosed) break;
      continue;
    }
    if (st == EMS_OK) {
      if (link->state == kLinkClosed) break;
      st = link->eventHandler.onEventProcessMessage(link->eventHandler.handlerObj, link->readBuf.data(), length);
      if (st == EMS_OK) {
        if (link->state == kLinkClosed) break;
        continue;
      }
    }
    if (IsIoStatus(st)) {
      // When the owner has marked the link closing, the failure is expected: the link closes and
      // onEventDisconnected gets true.
      if (_emsClientLink_isClosing(link)) {
        link->sendLock.Lock();
        link->state = kLinkClosed;
        link->sendLock.NotifyAll();
        link->sendLock.Unlock();
        link->eventHandler.onEventDisconnected(link->eventHandler.handlerObj, true, st);
        break;
      }
      // A link that is not connected (already closed, or still connecting) ends the reader without
      // an event.
      if (link->state != kLinkConnected) break;
      link->sendLock.Lock();
      bool switched = false;
      // The switch runs under sendLock, so senders cannot write, or register a request, halfway
      // through it.
      if (link->state == kLinkConnected && link->shouldReconnect && link->eventHandler.onEventReconnect != nullptr) {
        // The owner logs in on another server with this link; senders wait on the send lock.
        _emsClientLink_closeSocket(link);
        link->reconnecting = true;
        // A result of 1 means the link now runs on a new socket, through _emsClientLink_reconnect,
        // which bumps epoch. While reconnecting is set, _emsClientLink_isClosed reports open and
        // _emsClientLink_disconnect does not wait for this thread.
        switched = link->eventHandler.onEventReconnect(link->eventHandler.handlerObj) == 1;
        link->reconnecting = false;
      }
      if (switched) {
        // Waking senders lets SendFrame's waits see the new epoch.
        link->sendLock.NotifyAll();
        link->sendLock.Unlock();
        continue;
      }
      // The switch failed or was not allowed, so the link closes for good, with the event saying
      // the close was not requested.
      link->state = kLinkClosed;
      link->sendLock.NotifyAll();
      link->sendLock.Unlock();
      SignalShutdown(link);
      RemoveFromPingerList(link);
      _emsClientLink_shutdownSocket(link);
      link->eventHandler.onEventDisconnected(link->eventHandler.handlerObj, false, st);
      break;
    }
    // Any other failure (a handler error, a refused frame, no memory) aborts the connection after
    // printing this thread's last error.
    const char* text = nullptr;
    const char* trace = nullptr;
    emsErrorContext_GetLastErrorString(ctx, &text);
    emsErrorContext_GetLastErrorStackTrace(ctx, &trace);
    std::fprintf(stderr, "TCPLink: aborting connection due to errors.\nError String: %s\nStack Trace:  %s\n",
                 text != nullptr && *text ? text : "NULL", trace != nullptr && *trace ? trace : "NULL");
    // RefuseFrame has already set the state to closed, so the exchange alone would report a link
    // that was not connected; st == EMS_EXCEPTION keeps the disconnect event in that case.
    bool was_connected = link->state.exchange(kLinkClosed) == kLinkConnected || st == EMS_EXCEPTION;
    SignalShutdown(link);
    RemoveFromPingerList(link);
    _emsClientLink_shutdownSocket(link);
    WakeSenders(link);
    if (was_connected) link->eventHandler.onEventDisconnected(link->eventHandler.handlerObj, false, st);
    break;
  }
  // Signalled on every exit path, so a disconnect waiting on readerStarted always wakes.
  SignalShutdown(link);
  emsErrorContext_Close(ctx);
  // Drops what _emsClientLink_start took for this thread: the handler object, the link reference
  // and the library reference.
  if (link->eventHandler.releaseObj != nullptr) link->eventHandler.releaseObj(link->eventHandler.handlerObj);
  _emsClientLink_release(link);
  _libemsGlobal_Release();
  return nullptr;
}

ems_status LocalPing(void* arg) {
  auto* link = static_cast<_emsClientLink*>(arg);
  if (link->state == kLinkClosed) return EMS_ILLEGAL_STATE;  // ends the pinger
  _emsClientLink_sendPing(link);
  return EMS_OK;
}

// Takes the pinger out under localPingerLock so that only one caller stops it. It then stops the
// thread outside the lock and drops the reference _emsClientLink_setPing took for it.
void StopLocalPinger(_emsClientLink* link) {
  _emsClientThread* pinger;
  {
    std::lock_guard<_emsMutex> g(link->localPingerLock);
    pinger = link->localPinger;
    link->localPinger = nullptr;
  }
  if (pinger == nullptr) return;
  _emsClientThread_interrupt(pinger, nullptr, nullptr, true);
  _emsClientThread_destroy(pinger);
  _emsClientLink_release(link);
}

}  // namespace

ems_status _emsClientLink_create(const _emsLinkEventHandler& handler, const _emsURL& url, _emsClientLink** out) {
  // onEventProcessMessage and onEventDisconnected are required; the reader calls them
  // unconditionally. Other handler callbacks are checked before use.
  if (out == nullptr || handler.onEventProcessMessage == nullptr || handler.onEventDisconnected == nullptr) {
    _emsLocalErrorString_Write("_emsClientLink_Create", "%s", emsStatus_GetText(EMS_INVALID_ARG));
    return EMS_INVALID_ARG;
  }
  if (url.protocol != kProtoTcp && url.protocol != kProtoTcp2) {
    _emsLocalErrorString_Write("_emsClientLink_Create", "%s", emsStatus_GetText(EMS_INVALID_PROTOCOL));
    return EMS_INVALID_PROTOCOL;
  }
  auto* link = new (std::nothrow) _emsClientLink();
  if (link == nullptr) {
    _emsLocalErrorString_Write("_emsClientLink_CreateInternal", "No available memory");
    return EMS_NO_MEMORY;
  }
  link->linkURL = url;
  link->eventHandler = handler;
  // lastActiveTime starts now, so a fresh link does not look idle.
  link->lastActiveTime = MonotonicMilliseconds();
  link->sendStream = _emsStream_create(kSendStreamSize);
  if (link->sendStream == nullptr) {
    delete link;
    _emsLocalErrorString_Write("_emsClientLink_CreateInternal", "No available memory");
    return EMS_NO_MEMORY;
  }
  *out = link;
  return EMS_OK;
}

void _emsClientLink_retain(_emsClientLink* link) {
  // A relaxed increment is enough because the caller already holds a reference.
  if (link != nullptr) link->refs.fetch_add(1, std::memory_order_relaxed);
}

void _emsClientLink_release(_emsClientLink* link) {
  // acq_rel on the decrement makes every earlier use of the link visible to the thread that frees
  // it.
  if (link == nullptr || link->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  CloseDescriptor(link);
  // Requests still waiting when the last reference goes are freed along with any reply they hold.
  for (auto& [id, response] : link->responses) {
    _emsMsg_release(static_cast<emsMsgRecord*>(response->reply));
    _emsResponse_destroy(response);
  }
  if (link->linkReader != nullptr) {
    _emsThread_Detach(link->linkReader);
    _emsThread_Destroy(link->linkReader);
  }
  _emsStream_destroy(link->sendStream);
  // The scrambled password bytes are overwritten before the memory is freed.
  std::fill(link->password.begin(), link->password.end(), 0);
  delete link;
}

void _emsClientLink_setConnectAttemptTimeout(_emsClientLink* link, int32_t ms) {
  // Every setter here, and _emsClientLink_getLinkId, uses link->lock, so a reader sees a whole
  // value.
  std::lock_guard<_emsMutex> g(link->lock);
  link->connectAttemptTimeout = ms;
}

void _emsClientLink_setUserNamePassword(_emsClientLink* link, const std::string& user,
                                        const std::vector<uint8_t>& scrambled) {
  std::lock_guard<_emsMutex> g(link->lock);
  link->userName = user;
  link->password = scrambled;
}

void _emsClientLink_setLinkId(_emsClientLink* link, const std::string& id) {
  std::lock_guard<_emsMutex> g(link->lock);
  link->linkId = id;
}

// Returns a copy, so the caller needs no lock afterwards.
std::string _emsClientLink_getLinkId(_emsClientLink* link) {
  std::lock_guard<_emsMutex> g(link->lock);
  return link->linkId;
}

void _emsClientLink_setType(_emsClientLink* link, int32_t type) {
  std::lock_guard<_emsMutex> g(link->lock);
  link->type = type;
}

void _emsClientLink_setReconnect(_emsClientLink* link, bool on) {
  std::lock_guard<_emsMutex> g(link->lock);
  link->shouldReconnect = on;
}

// Socket first, then handshake; a failed handshake closes the new descriptor. CreateSocket leaves
// the state connecting, and it becomes connected only after both steps succeed.
ems_status _emsClientLink_connect(_emsClientLink* link) {
  if (link == nullptr) return EMS_INVALID_ARG;
  ems_status st = CreateSocket(link);
  if (st == EMS_OK) {
    st = Handshake(link);
    if (st != EMS_OK) CloseDescriptor(link);
  }
  if (st != EMS_OK) {
    _emsLocalErrorString_Write(st == EMS_SERVER_NOT_CONNECTED ? "_emsClientLinkTcp_doHandshake"
                                                               : "_emsClientLinkTcp_createSocket",
                               "Failed to connect to the server at %s", link->linkURL.url.c_str());
    return st;
  }
  link->state = kLinkConnected;
  return EMS_OK;
}

// Starts the reader at most once; a second call returns EMS_OK, and a closed link is refused.
ems_status _emsClientLink_start(_emsClientLink* link) {
  if (link == nullptr) return EMS_INVALID_ARG;
  link->shutdownLock.Lock();
  if (link->linkReader != nullptr) {
    link->shutdownLock.Unlock();
    return EMS_OK;
  }
  if (link->state == kLinkClosed) {
    link->shutdownLock.Unlock();
    return EMS_ILLEGAL_STATE;
  }
  // The thread gets a link reference, the handler object and a library reference. ReaderMain drops
  // them at its end, or they are dropped right here if the thread cannot be created.
  _emsClientLink_retain(link);
  if (link->eventHandler.retainObj != nullptr) link->eventHandler.retainObj(link->eventHandler.handlerObj);
  _libemsGlobal_Retain();
  // Set before the thread exists, so a disconnect racing the start waits for it.
  link->readerStarted = true;
  ems_status st = _emsThread_Create(&link->linkReader, ReaderMain, link);
  if (st != EMS_OK) {
    link->readerStarted = false;
    link->linkReader = nullptr;
    _libemsGlobal_Release();
    if (link->eventHandler.releaseObj != nullptr) link->eventHandler.releaseObj(link->eventHandler.handlerObj);
    _emsClientLink_release(link);
  }
  link->shutdownLock.Unlock();
  return st;
}

namespace {

// Takes `response` out of the table when it is still there under `id` (and not already taken by
// a completion or a wake-up). Takes the link lock.
bool TakeResponse(_emsClientLink* link, int32_t id, _emsResponse* response) {
  std::lock_guard<_emsMutex> g(link->lock);
  auto it = link->responses.find(id);
  // A different record under the same id is left alone; only the caller's own record is taken.
  if (it == link->responses.end() || it->second != response) return false;
  link->responses.erase(it);
  return true;
}

bool OnReaderThread(_emsClientLink* link) {
  // Read under shutdownLock because _emsClientLink_destroy clears linkReader under the same lock.
  std::lock_guard<_emsClientLock> g(link->shutdownLock);
  return link->linkReader != nullptr && _emsThread_IsCurrentThread(link->linkReader);
}

// Writes one frame (see _emsClientLink_sendEx). `in_request`: the frame belongs to a registered
// request, which a switch wakes with status 4, so a failed write need not wait for the switch (the
// send lock is held twice there and could not be released for the wait).
ems_status SendFrame(_emsClientLink* link, emsMsgRecord* message, _emsStream* stream, int resend_mode, bool reconnect,
                     bool in_request) {
  static const char* kFn = "_emsClientLinkTcp_sendData";
  if (link == nullptr || (message == nullptr && stream == nullptr)) return EMS_INVALID_ARG;
  // When called from _emsClientLink_sendRequestEx, that caller already holds sendLock, so this
  // lock is nested.
  link->sendLock.Lock();
  auto fail_closed = [&] {
    std::string text = TerminatedText(link);
    link->sendLock.Unlock();
    _emsLocalErrorString_Write(kFn, "%s", text.c_str());
    return EMS_ILLEGAL_STATE;
  };
  if (link->state == kLinkClosed) return fail_closed();
  if (message != nullptr && _emsTrace_TracesOutgoing()) {
    _emsTrace_MsgOut(_emsClientLink_getLinkId(link).c_str(), message);
  }
  // With no stream given, the message is serialised into the link's own sendStream; a caller's
  // stream is written as it stands.
  const bool own_stream = stream == nullptr;
  auto serialise = [&] {
    ems_status st = _emsMsg_write(message, link->sendStream, nullptr);
    if (st != EMS_OK) _emsLocalErrorString_Write(kFn, nullptr);
    return st;
  };
  if (own_stream) {
    ems_status st = serialise();
    if (st != EMS_OK) {
      link->sendLock.Unlock();
      return st;
    }
  }
  ems_status result = EMS_OK;
  for (;;) {
    if (link->state == kLinkClosed) return fail_closed();
    _emsStream* frame = own_stream ? link->sendStream : stream;
    link->needPing = false;
    if (WriteFunc(link, _emsStream_getBuffer(frame), _emsStream_getPosition(frame)) == EMS_OK) break;
    // The result stays EMS_OK here, because the reader finds the broken socket and handles the
    // failure.
    if (_emsClientLink_isClosing(link) || !reconnect) break;  // the reader meets the broken socket
    // Shutting the socket makes the reader's blocked read fail, which starts its switch.
    _emsClientLink_shutdownSocket(link);
    const bool can_switch = link->shouldReconnect && link->readerStarted && !link->reconnecting;
    if (can_switch && in_request) break;  // the switch wakes the request, which decides then
    // On the reader thread the wait below would never end, since the reader itself performs the
    // switch.
    if (!can_switch || OnReaderThread(link)) {
      result = EMS_SERVER_NOT_CONNECTED;
      _emsLocalErrorString_Write(kFn, "%s", emsStatus_GetText(result));
      break;
    }
    // The reader meets the broken socket and switches; wait for its outcome.
    const uint32_t seen = link->epoch;
    while (link->epoch == seen && link->state != kLinkClosed) link->sendLock.WaitTimeout(-1.0);
    // Woken without a new epoch means the link closed instead of switching.
    if (link->epoch == seen) {
      result = EMS_SERVER_NOT_CONNECTED;
      _emsLocalErrorString_Write(kFn, "%s", emsStatus_GetText(result));
      break;
    }
    // Mode 2 reports the switch as an error, mode 3 returns EMS_OK without writing again, and any
    // other mode writes the frame again on the new socket.
    if (resend_mode == 2) {
      result = EMS_EXCEPTION;
      _emsLocalErrorString_Write(kFn, "Send failed due to fault-tolerant switch");
      break;
    }
    if (resend_mode == 3) break;
    // The switch's login went through the link's own stream: write this frame into it again.
    if (own_stream && (result = serialise()) != EMS_OK) break;
  }
  if (own_stream && link->sendStream->buffer != nullptr && link->sendStream->buffer->size > kSendStreamLimit) {
    _emsStream_destroy(link->sendStream);
    link->sendStream = _emsStream_create(kSendStreamSize);
    // If the fresh stream cannot be made, sendStream stays null, and an otherwise good send
    // reports EMS_NO_MEMORY.
    if (link->sendStream == nullptr && result == EMS_OK) result = EMS_NO_MEMORY;
  }
  link->sendLock.Unlock();
  return result;
}

}  // namespace

ems_status _emsClientLink_sendEx(_emsClientLink* link, emsMsgRecord* message, _emsStream* stream, int,
                                 int resend_mode, bool reconnect) {
  // in_request false lets a failed write wait for the reader's switch and then act on resend_mode.
  return SendFrame(link, message, stream, resend_mode, reconnect, false);
}

ems_status _emsClientLink_sendRequestEx(_emsClientLink* link, emsMsgRecord* request, _emsStream* stream,
                                        int32_t response_id, int64_t timeout, _emsResponseCallback callback,
                                        void* closure, bool resend, bool blocking, emsMsgRecord** reply) {
  static const char* kFn = "_emsClientLink_sendRequestEx";
  if (reply != nullptr) *reply = nullptr;
  if (link == nullptr || (request == nullptr && stream == nullptr)) return EMS_INVALID_ARG;
  if (request != nullptr) request->responseID = response_id;
  // A resend request asks SendFrame for mode 2 without reconnect. The actual resend happens in
  // this loop, when the wake-up status is kResponseFtSwitch.
  const int mode = resend ? 2 : 3;
  // One limit for the whole call, a resend after a server switch included.
  const int64_t limit_ms = timeout > 0 ? timeout : (timeout < -1 ? -timeout * 1000 : 0);
  // Examples: timeout 5000 gives 5000 ms, -5 gives 5000 ms, and 0 or -1 gives no limit. The
  // deadline is fixed once, so a switch after 3000 of 5000 ms leaves 2000 ms for the resend.
  const int64_t deadline = limit_ms > 0 ? MonotonicMilliseconds() + limit_ms : 0;
  for (;;) {
    _emsResponse* response = nullptr;
    ems_status st = _emsResponse_create(&response);
    if (st != EMS_OK) {
      _emsLocalErrorString_Write(kFn, "Could not create response.");
      return st;
    }
    response->id = response_id;
    response->callback = callback;
    response->closure = closure;
    response->block = blocking;
    response->internalAsyncSend = !blocking;
    // sendLock is held from registration through the write, and the reader's switch runs under it,
    // so a switch sees this request either unregistered or already written. Registering before the
    // write lets a fast reply find the request.
    link->sendLock.Lock();
    {
      std::lock_guard<_emsMutex> g(link->lock);
      if (link->state != kLinkConnected) {
        link->sendLock.Unlock();
        _emsResponse_destroy(response);
        _emsLocalErrorString_Write(kFn, "Connection is closed");
        return EMS_SERVER_NOT_CONNECTED;
      }
      link->responses[response_id] = response;
    }
    st = SendFrame(link, request, stream, mode, mode != 2, true);
    if (st != EMS_OK) {
      // A record that is no longer in the table was already completed by a reply or a wake-up, and
      // the call returns EMS_OK. A blocking request's record is freed here; a non-blocking one was
      // freed by its completer.
      const bool still_there = TakeResponse(link, response_id, response);
      link->sendLock.Unlock();
      if (still_there) {
        _emsResponse_destroy(response);
        _emsLocalErrorString_Write(kFn, "Error in send.");
        return st;
      }
      if (blocking) {
        _emsMsg_release(static_cast<emsMsgRecord*>(response->reply));
        _emsResponse_destroy(response);
      }
      return EMS_OK;
    }
    link->sendLock.Unlock();
    if (!blocking) return EMS_OK;
    response->lock.Lock();
    bool bounded = deadline != 0;
    while (response->status == kResponsePending) {
      if (!bounded) {
        // A failed unbounded wait with the request still pending only leaves an error text, then
        // waits again.
        if (response->lock.WaitTimeout(-1.0) != EMS_OK && response->status == kResponsePending) {
          _emsLocalErrorString_Write(kFn, "InterruptedException has occurred while waiting for server response");
        }
        continue;
      }
      const int64_t left = deadline - MonotonicMilliseconds();
      if (left > 0) {
        response->lock.WaitTimeout(static_cast<double>(left) / 1000.0);
        continue;
      }
      // The time is up: take the request out of the table, so that a late reply finds nothing to
      // complete. The link lock comes first in the lock order, so the request's lock is let go.
      response->lock.Unlock();
      if (TakeResponse(link, response_id, response)) {
        _emsResponse_destroy(response);
        _emsLocalErrorString_Write(kFn, "%s", emsStatus_GetText(EMS_TIMEOUT));
        return EMS_TIMEOUT;
      }
      // The reader or a wake-up took it first and is completing it now: its outcome stands.
      response->lock.Lock();
      // The completer sets the status next, so the rest of the wait needs no limit.
      bounded = false;
    }
    const uint16_t status = response->status;
    emsMsgRecord* got = static_cast<emsMsgRecord*>(response->reply);
    response->reply = nullptr;
    response->lock.Unlock();
    // Normally finds nothing, since every path that sets the status also erases the entry.
    TakeResponse(link, response_id, response);
    _emsResponse_destroy(response);
    if (status == kResponseFtSwitch) {
      _emsMsg_release(got);
      if (resend) continue;  // the same frame again, on the new server
      _emsLocalErrorString_Write(kFn, "Send failed due to fault-tolerant switch");
      return EMS_SERVER_NOT_CONNECTED;
    }
    if (reply != nullptr) {
      *reply = got;
    } else {
      _emsMsg_release(got);
    }
    return EMS_OK;
  }
}

ems_status _emsClientLink_sendRequestMsgTimeout(_emsClientLink* link, emsMsgRecord* request, int64_t timeout,
                                                emsMsgRecord** reply) {
  if (request == nullptr) return EMS_INVALID_ARG;
  // Blocking, with resend after a switch, using the request's own responseID.
  return _emsClientLink_sendRequestEx(link, request, nullptr, request->responseID, timeout, nullptr, nullptr, true,
                                      true, reply);
}

// For use while no reader runs. It writes with reconnect off, then reads frames on this thread,
// skipping pings, and takes the first message frame as the reply without checking its id.
ems_status _emsClientLink_syncSendRequest(_emsClientLink* link, emsMsgRecord* request, emsMsgRecord** reply) {
  static const char* kFn = "_emsClientLink_syncSendRequest";
  if (link == nullptr || request == nullptr || reply == nullptr) return EMS_INVALID_ARG;
  *reply = nullptr;
  ems_status st = _emsClientLink_sendEx(link, request, nullptr, 4, 1, false);
  if (st != EMS_OK) {
    _emsLocalErrorString_Write(kFn, "_emsClientLinkTcp_sendData failed with %s", emsStatus_GetText(st));
    return st;
  }
  uint32_t length = 0;
  while (length == 0) {
    if (link->state == kLinkClosed) {
      _emsLocalErrorString_Write(kFn, "%s", emsStatus_GetText(EMS_SERVER_NOT_CONNECTED));
      return EMS_SERVER_NOT_CONNECTED;
    }
    st = ReadWireMsg(link, &length);
    if (st != EMS_OK) {
      _emsLocalErrorString_Write(kFn, "_emsClientLinkTcp_readWireMsg failed with %s", emsStatus_GetText(st));
      return st;
    }
  }
  st = _emsMsg_CreateFromBytes(reply, link->readBuf.data(), length);
  if (st != EMS_OK) {
    _emsLocalErrorString_Write(kFn, "_emsMsg_CreateFromBytes failed with %s", emsStatus_GetText(st));
  }
  return st;
}

// The entry is erased under the link lock, so exactly one of reply, timeout or wake-up gets each
// request. An id no longer in the table (timed out or removed) is ignored.
ems_status _emsClientLink_processResponse(_emsClientLink* link, emsMsgRecord* reply, int32_t response_id) {
  if (link == nullptr) return EMS_INVALID_ARG;
  _emsResponse* response = nullptr;
  {
    std::lock_guard<_emsMutex> g(link->lock);
    auto it = link->responses.find(response_id);
    if (it == link->responses.end()) return EMS_OK;
    response = it->second;
    link->responses.erase(it);
  }
  response->lock.Lock();
  // The record keeps its own reference to the reply. A blocking waiter takes it over; a
  // non-blocking record drops it below.
  _emsMsg_retain(reply);
  response->reply = reply;
  response->status = kResponseArrived;
  // The callback runs under the request's lock, before any waiter wakes.
  if (response->callback != nullptr) response->callback(reply, response->closure);
  bool internal = response->internalAsyncSend;
  if (response->block) response->lock.NotifyAll();
  response->lock.Unlock();
  if (internal) {
    _emsMsg_release(static_cast<emsMsgRecord*>(response->reply));
    _emsResponse_destroy(response);
  }
  return EMS_OK;
}

namespace {
// Sets the final status and wakes a blocking waiter. A non-blocking record has no waiter, so it is
// freed here.
void Wake(_emsResponse* response, uint16_t status) {
  response->lock.Lock();
  response->status = status;
  bool internal = response->internalAsyncSend;
  if (response->block) response->lock.NotifyAll();
  response->lock.Unlock();
  if (internal) _emsResponse_destroy(response);
}
}  // namespace

// Frees the record and any reply without waking anyone.
void _emsClientLink_removeResponse(_emsClientLink* link, int32_t response_id) {
  if (link == nullptr) return;
  _emsResponse* response = nullptr;
  {
    std::lock_guard<_emsMutex> g(link->lock);
    auto it = link->responses.find(response_id);
    if (it == link->responses.end()) return;
    response = it->second;
    link->responses.erase(it);
  }
  _emsMsg_release(static_cast<emsMsgRecord*>(response->reply));
  _emsResponse_destroy(response);
}

void _emsClientLink_pushRequests(_emsClientLink* link, uint16_t status) {
  if (link == nullptr) return;
  // The link lock stays held for the whole sweep while each record's lock is taken inside it. This
  // is the order sendRequestEx keeps when it lets go of the request's lock before TakeResponse.
  std::lock_guard<_emsMutex> g(link->lock);
  for (auto& [id, response] : link->responses) Wake(response, status);
  link->responses.clear();
}

void _emsClientLink_pushConnectionRequests(_emsClientLink* link, uint16_t status,
                                           std::unordered_set<int32_t>* ids) {
  if (link == nullptr || ids == nullptr) return;
  std::lock_guard<_emsMutex> g(link->lock);
  // Only ids still in the table are woken. The set is emptied in all cases, including ids already
  // gone.
  for (int32_t id : *ids) {
    auto it = link->responses.find(id);
    if (it == link->responses.end()) continue;
    Wake(it->second, status);
    link->responses.erase(it);
  }
  ids->clear();
}

// Starts a per-link pinger at most once; seconds <= 0 changes nothing. The thread holds a link
// reference until StopLocalPinger.
ems_status _emsClientLink_setPing(_emsClientLink* link, int32_t seconds) {
  if (link == nullptr) return EMS_INVALID_ARG;
  if (seconds <= 0) return EMS_OK;
  std::lock_guard<_emsMutex> g(link->localPingerLock);
  if (link->localPinger != nullptr) return EMS_OK;
  // Kept in milliseconds, e.g. 30 seconds gives 30000.
  link->localPingerIvl = int64_t{seconds} * 1000;
  _emsClientThread* pinger = nullptr;
  ems_status st = _emsClientThread_create(&pinger, LocalPing, link, false, seconds);
  if (st != EMS_OK) return st;
  std::string name = "EMS Pinger for connection " + _emsClientLink_getLinkId(link);
  _emsClientThread_setName(pinger, name.c_str());
  _emsClientLink_retain(link);
  st = _emsClientThread_start(pinger);
  if (st != EMS_OK) {
    _emsClientThread_destroy(pinger);
    _emsClientLink_release(link);
    return st;
  }
  // Published only after a successful start, so StopLocalPinger never meets a thread that failed
  // to start.
  link->localPinger = pinger;
  return EMS_OK;
}

ems_status _emsClientLink_sendPing(_emsClientLink* link) {
  if (link == nullptr) return EMS_INVALID_ARG;
  // Under the write lock, so that a switch (which changes the state under it first) never gets a
  // ping in the middle of its handshake.
  std::lock_guard<_emsMutex> g(link->writeLock);
  if (link->state != kLinkConnected) return EMS_SERVER_NOT_CONNECTED;
  _emsTrace_Ping(_emsClientLink_getLinkId(link).c_str(), false);
  return WriteFunc(link, kPingFrame, sizeof kPingFrame);
}

ems_status _emsClientLink_sendFlowResponse(_emsClientLink* link) {
  if (link == nullptr) return EMS_INVALID_ARG;
  ems_status st = WriteFunc(link, kFlowResponseFrame, sizeof kFlowResponseFrame);
  if (st != EMS_OK) _emsLocalErrorString_Write("_emsClientLinkTcp_sendFlowResponse", "%s", emsStatus_GetText(st));
  return st;
}

// Shuts the socket down without closing it. The descriptor stays the link's until CloseDescriptor,
// so its number is not reused while other threads still hold it, and blocked reads and writes on
// it fail.
void _emsClientLink_shutdownSocket(_emsClientLink* link) {
  if (link == nullptr) return;
  int fd = link->socket.load();
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

// Order: the pingers stop first, then the state closes under sendLock and the socket is shut,
// which wakes senders and the reader. Last, it waits for the reader to signal its end.
ems_status _emsClientLink_disconnect(_emsClientLink* link) {
  if (link == nullptr) return EMS_INVALID_ARG;
  StopLocalPinger(link);
  RemoveFromPingerList(link);
  link->sendLock.Lock();
  // The read-ahead buffer belongs to the reader thread; a closed link never reads it again.
  link->state = kLinkClosed;
  _emsClientLink_shutdownSocket(link);
  link->sendLock.NotifyAll();
  link->sendLock.Unlock();
  link->shutdownLock.Lock();
  bool on_reader = link->linkReader != nullptr && _emsThread_IsCurrentThread(link->linkReader);
  // The wait is skipped on the reader thread itself and during a switch, which runs on the reader
  // inside onEventReconnect.
  if (!on_reader && !link->reconnecting) {
    while (link->readerStarted) link->shutdownLock.WaitTimeout(-1.0);
  }
  link->shutdownLock.Unlock();
  return EMS_OK;
}

// Joins the reader unless called from it. The shut socket ends the reader's blocked read, so the
// join can finish.
void _emsClientLink_destroy(_emsClientLink* link) {
  if (link == nullptr) return;
  StopLocalPinger(link);
  link->shutdownLock.Lock();
  _emsThread* reader = link->linkReader;
  link->linkReader = nullptr;
  link->shutdownLock.Unlock();
  if (reader != nullptr) {
    _emsClientLink_shutdownSocket(link);
    if (_emsThread_IsCurrentThread(reader)) {
      _emsThread_Detach(reader);  // the reader ends right after this call and holds its own reference
    } else {
      _emsThread_Join(reader);
    }
    _emsThread_Destroy(reader);
  }
  _emsClientLink_release(link);
}

bool _emsClientLink_isReaderThread(_emsClientLink* link) { return link != nullptr && OnReaderThread(link); }

bool _emsClientLink_isConnected(_emsClientLink* link) { return link != nullptr && link->state == kLinkConnected; }

bool _emsClientLink_isClosed(_emsClientLink* link) {
  // A link in the middle of a switch counts as open even while its state reads closed.
  return link == nullptr || (link->state == kLinkClosed && !link->reconnecting);
}

ems_status _emsClientLink_reconnect(_emsClientLink* link, const _emsURL& url) {
  if (link == nullptr) return EMS_INVALID_ARG;
  if (url.protocol != link->linkURL.protocol) {
    _emsLocalErrorString_Write("_emsClientLinkTcp_reconnect", "Invalid Protocol in reconnect URL %s", url.url.c_str());
    return EMS_INVALID_PROTOCOL;
  }
  {
    std::lock_guard<_emsMutex> g(link->writeLock);
    // Changed under writeLock, so a ping already writing finishes first and any later ping sees
    // the link not connected.
    link->state = kLinkConnecting;
  }
  _emsClientLink_closeSocket(link);
  link->mark = link->limit = 0;  // what the old socket had sent is of no use on the new one
  _emsURL previous = link->linkURL;
  link->linkURL = url;
  ems_status st = _emsClientLink_connect(link);
  if (st != EMS_OK) {
    _emsLocalErrorString_Write("_emsClientLinkTcp_reconnect", "Connect failed with %s, URL=%s", emsStatus_GetText(st),
                               url.url.c_str());
    // On failure the old URL comes back, and the state stays connecting as CreateSocket left it.
    link->linkURL = previous;
    return st;
  }
  // The new epoch lets senders waiting in SendFrame proceed once the reader notifies sendLock.
  link->epoch.fetch_add(1);
  return EMS_OK;
}

void _emsClientLink_closeSocket(_emsClientLink* link) {
  if (link == nullptr) return;
  // writeLock makes the close wait for a write in progress; a later WriteFunc then sees -1.
  std::lock_guard<_emsMutex> g(link->writeLock);
  CloseDescriptor(link);
}

void _emsClientLink_setClosing(_emsClientLink* link) {
  if (link == nullptr) return;
  std::lock_guard<_emsMutex> g(link->closingLock);
  // The reader and SendFrame read this flag to treat a failed socket as an expected close.
  link->closing = true;
}

bool _emsClientLink_isClosing(_emsClientLink* link) {
  if (link == nullptr) return false;
  std::lock_guard<_emsMutex> g(link->closingLock);
  return link->closing;
}

// Test hooks that read the shared pinger's state under its locks.
bool LinkPingerRunningForTesting() {
  std::lock_guard<_emsMutex> pg(LinkPingerLock());
  return g_pinger != nullptr;
}

size_t LinkPingerListSizeForTesting() {
  std::lock_guard<_emsMutex> g(LinkGlobalLock());
  return g_pingerList.size();
}

}  // namespace ems
