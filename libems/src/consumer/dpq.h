// `_emsDpq`: a ring of message pointers that keeps one priority level of a receive queue.
//
// Its capacity is a power of two and one slot always stays free: pushing grows the ring (doubling)
// when the used count plus one reaches the capacity. Besides appending and taking the head it can
// insert a message by ascending sequence id (binary search, moving the shorter side of the ring),
// which the receive queue uses when a message arrives out of order.
//
// Ownership: the ring stores the pointers only; the receive queue that owns it owns their
// references. Thread-safety: none; the owner's lock guards it.
#ifndef EMS_CONSUMER_DPQ_H_
#define EMS_CONSUMER_DPQ_H_

#include <cstdint>
#include <vector>

#include "ems/status.h"

struct emsMsgRecord;

namespace ems {

class _emsDpq {
 public:
  // Capacity: the smallest power of two at or above `init_size` (at least 1).
  explicit _emsDpq(uint32_t init_size);

  uint32_t nU() const { return nU_; }
  uint32_t nA() const { return static_cast<uint32_t>(a_.size()); }
  uint32_t initSize() const { return initSize_; }
  bool empty() const { return nU_ == 0; }

  // Element `i` counted from the head (i < nU()).
  emsMsgRecord* at(uint32_t i) const { return a_[(head_ + i) & wMask_]; }
  emsMsgRecord* back() const { return at(nU_ - 1); }

  // Doubles the capacity; the wrapped part moves behind the old end. EMS_NO_MEMORY.
  ems_status Grow();
  // Append / prepend. EMS_NO_MEMORY when the ring cannot grow.
  ems_status Push(emsMsgRecord* m);
  ems_status PushFirst(emsMsgRecord* m);
  // Takes the head; null when empty. Taking the last element resets head and tail to 0.
  emsMsgRecord* Pop();
  // The index (from the head) before which a message with `sequence` belongs: after every element
  // whose sequence id is at or below it.
  uint32_t FindOrdered(int64_t sequence) const;
  // Inserts in ascending sequence-id order. EMS_NO_MEMORY.
  ems_status AddOrdered(emsMsgRecord* m);

 private:
  ems_status MakeRoom();

  std::vector<emsMsgRecord*> a_;
  uint32_t nU_ = 0;
  uint32_t wMask_ = 0;
  uint32_t initSize_ = 0;
  uint32_t head_ = 0;
  uint32_t tail_ = 0;  // index of the last element (0 when empty)
};

// The smallest power of two at or above `n` (at least 1).
uint32_t _emsDpq_RoundUp(uint32_t n);

}  // namespace ems

#endif  // EMS_CONSUMER_DPQ_H_
