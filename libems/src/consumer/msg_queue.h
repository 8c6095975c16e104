// `_emsMsgQueue`: the receive queue of one consumer.
//
// Ten levels, one per message priority 0 to 9 (a priority outside that range is clamped). Within a
// level messages leave in ascending sequence-id order: one that arrives with a smaller sequence id
// than the level's last message is inserted in order, the others are appended. Pop takes the first
// message of the highest non-empty level. A level's ring is created on demand with 32 slots, and
// after a pop it is shrunk when it has more than 256 slots and more than 16 times the slots it uses
// (or dropped when it is empty), so that one burst does not pin a large ring.
//
// Ownership: the queue holds one reference of every message in it; Pop hands that reference to the
// caller, Clear releases them. Thread-safety: none; the session's `localLock` guards it.
#ifndef EMS_CONSUMER_MSG_QUEUE_H_
#define EMS_CONSUMER_MSG_QUEUE_H_

#include <array>
#include <cstdint>
#include <memory>

#include "consumer/dpq.h"
#include "ems/status.h"

struct emsMsgRecord;

namespace ems {

class _emsMsgQueue {
 public:
  static constexpr int kLevels = 10;
  static constexpr uint32_t kInitialSlots = 32;
  static constexpr uint32_t kShrinkAbove = 256;

  _emsMsgQueue() = default;
  ~_emsMsgQueue() { Clear(); }
  _emsMsgQueue(const _emsMsgQueue&) = delete;
  _emsMsgQueue& operator=(const _emsMsgQueue&) = delete;

  // Files `m` and takes one reference of it. EMS_INVALID_MSG for a null message, EMS_NO_MEMORY.
  ems_status AddMessage(emsMsgRecord* m);
  // The next message (the queue's reference goes to the caller), or EMS_NOT_FOUND when empty.
  ems_status Pop(emsMsgRecord** out);
  // Releases every queued message.
  void Clear();

  int32_t count() const { return count_; }
  int64_t byteSize() const { return byteSize_; }
  // Slots of a level's ring (0 when the level has none).
  uint32_t capacity(int level) const { return msgs_[level] ? msgs_[level]->nA() : 0; }

 private:
  std::array<std::unique_ptr<_emsDpq>, kLevels> msgs_;
  std::array<uint32_t, kLevels> buffers_{};  // reserve per level; always 0 in this client
  int32_t count_ = 0;
  int64_t byteSize_ = 0;
};

}  // namespace ems

#endif  // EMS_CONSUMER_MSG_QUEUE_H_
