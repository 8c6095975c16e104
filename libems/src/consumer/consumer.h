// `_emsMsgConsumer` (kind 9): receives the messages the server sends for one destination of a
// session; `_emsMsgRequestor` (kind 11): a producer, a temporary destination and a consumer on it,
// to send a request and wait for one reply.
//
// The connection's reader thread files each message for a consumer into its receive queue
// (_emsSession_postMessage); a caller takes them out with a blocking or timed receive, which
// records the message as delivered and acknowledges it. One receiver per session at a time.
// A consumer that the server feeds by multicast receives over the connection's multicast daemon
// link as well (conn/mcast.h).
//
// Ownership: a consumer holds one reference of its session and its destination; the registry (its
// handle), the session's array and the connection's consumer table hold one each; every queued
// message holds one. Closing drops the table and array entries and the queued messages, so the
// record goes with the last reference. A requestor owns the producer, the temporary destination
// and the consumer it made; its close releases them.
//
// Locks: the session's dispatch lock (waiting receivers) before its `localLock` (arrays and
// receive queues) before the consumer's `consLock` (flags and flow counters). Receive and request
// look their handle up without holding the object's lock, so a close from another thread can
// proceed while a receiver waits; the close wakes the receiver, which returns EMS_INTR.
#ifndef EMS_CONSUMER_CONSUMER_H_
#define EMS_CONSUMER_CONSUMER_H_

#include <atomic>
#include <cstdint>

#include "conn/connection.h"
#include "consumer/msg_queue.h"

namespace ems {

// Flow counters of one link (server or multicast daemon).
struct _emsFlowCounter {
  int32_t consumed = 0;
  int32_t request = 0;
};

class _emsMsgConsumer : public _emsObjectIdRec {
 public:
  _emsMsgConsumer() : _emsObjectIdRec(kObjConsumer) {}
  ~_emsMsgConsumer() override;

  _emsSession* _session = nullptr;          // one reference
  _emsDestination* _destination = nullptr;  // one reference
  bool noLocal = false;
  bool routed = false;                      // reply "isrouted"
  bool isQueue = false;
  bool isWildcard = false;                  // the destination name holds ">" or "*"
  bool forUndelivered = false;              // the queue "$sys.undelivered": expired messages stay
  // Multicast: the server set the consumer up on the daemon (`createdAsMulticast`) and it is fed
  // through the daemon now (`isMulticast`; off when the server or a later set-up says TCP).
  std::atomic<bool> createdAsMulticast{false};
  std::atomic<bool> isMulticast{false};
  // Guarded by consLock: the consumer counts as a user of the daemon link of this generation.
  bool mdRetained = false;
  uint64_t mdGeneration = 0;
  int64_t consid = 0;                       // the server's id
  std::atomic<bool> closed{false};
  std::atomic<bool> userIntr{false};
  _emsMutex consLock;
  // Guarded by consLock.
  bool activated = false;
  bool receiving = false;
  bool newNoPrefetch = false;
  bool noPrefetch = false;
  int32_t receiveId = 0;
  _emsFlowCounter fc[2];
  // Guarded by the session's localLock.
  _emsMsgQueue msgQueue;
  bool hadMessage = true;
  bool needQuery = false;
};

class _emsMsgRequestor : public _emsObjectIdRec {
 public:
  _emsMsgRequestor() : _emsObjectIdRec(kObjRequestor) {}
  // Closes the consumer and the producer and deletes the temporary destination.
  ~_emsMsgRequestor() override;

  emsSession session = 0;
  emsDestination sendDest = 0;     // the caller's; not owned
  emsDestination receiveDest = 0;  // the temporary reply destination; owned
  emsMsgProducer producer = 0;
  std::atomic<emsMsgConsumer> consumer{0};  // 0 once the close took it
};

// The next receive id after `id`: one less, with -2147483648 followed by -1.
int32_t _emsMsgConsumer_nextReceiveId(int32_t id);

// Creates a temporary destination of `type` on the session (handle in `*out`).
ems_status _emsSession_createTempDest(_emsSession* session, emsDestination* out, int32_t type);

// Receive with the internal time-out convention: above 0 a limit in ms, 0 none, -1 no wait.
ems_status _emsMsgConsumer_receiveInternal(_emsMsgConsumer* consumer, int64_t timeout, emsMsgRecord** out);
ems_status _emsMsgConsumer_close(_emsMsgConsumer* consumer);

}  // namespace ems

#endif  // EMS_CONSUMER_CONSUMER_H_
