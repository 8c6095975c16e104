/*
 * Ring of message pointers indexed by masking with capacity minus one, so head and tail wrap
 * without division. Every insert first calls MakeRoom, which keeps at least one slot free; that
 * spare slot is what lets AddOrdered shift elements by one without growing in the middle of the
 * move.
 */
#include "consumer/dpq.h"

#include <new>

#include "msg/msg.h"

namespace ems {

// Doubles from 1 until it reaches n or 2^31: n=5 gives 8, and n=0 gives 1.
uint32_t _emsDpq_RoundUp(uint32_t n) {
  uint32_t c = 1;
  while (c < n && c < (1u << 31)) c <<= 1;
  return c;
}

_emsDpq::_emsDpq(uint32_t init_size) : initSize_(init_size) {
  a_.assign(_emsDpq_RoundUp(init_size), nullptr);
  wMask_ = nA() - 1;
}

ems_status _emsDpq::Grow() {
  const uint32_t old = nA();
  // Capacity stays at or below 2^30 slots; a ring already that large reports EMS_NO_MEMORY instead
  // of doubling.
  if (old >= (1u << 30)) return EMS_NO_MEMORY;
  try {
    a_.resize(size_t{old} * 2, nullptr);
  } catch (const std::bad_alloc&) {
    return EMS_NO_MEMORY;
  }
  // The part that wrapped round to the front now follows the old end.
  if (nU_ > 0 && head_ + nU_ > old) {
    const uint32_t wrapped = head_ + nU_ - old;
    for (uint32_t i = 0; i < wrapped; ++i) {
      a_[old + i] = a_[i];
      a_[i] = nullptr;
    }
  }
  wMask_ = nA() - 1;
  if (nU_ > 0) tail_ = (head_ + nU_ - 1) & wMask_;
  return EMS_OK;
}

ems_status _emsDpq::MakeRoom() { return nU_ + 1 >= nA() ? Grow() : EMS_OK; }

ems_status _emsDpq::Push(emsMsgRecord* m) {
  if (ems_status st = MakeRoom(); st != EMS_OK) return st;
  a_[(head_ + nU_) & wMask_] = m;
  ++nU_;
  tail_ = (head_ + nU_ - 1) & wMask_;
  return EMS_OK;
}

ems_status _emsDpq::PushFirst(emsMsgRecord* m) {
  if (ems_status st = MakeRoom(); st != EMS_OK) return st;
  // Unsigned subtraction wraps and the mask folds it back: head 0 in an 8-slot ring becomes 7.
  head_ = (head_ - 1) & wMask_;
  a_[head_] = m;
  ++nU_;
  tail_ = (head_ + nU_ - 1) & wMask_;
  return EMS_OK;
}

emsMsgRecord* _emsDpq::Pop() {
  if (nU_ == 0) return nullptr;
  emsMsgRecord* m = a_[head_];
  a_[head_] = nullptr;
  --nU_;
  if (nU_ == 0) {
    head_ = tail_ = 0;
  } else {
    head_ = (head_ + 1) & wMask_;
  }
  return m;
}

// Upper-bound binary search, so equal ids go after the ones already queued: ids 3, 5, 5, 9 and
// sequence 5 give 3.
uint32_t _emsDpq::FindOrdered(int64_t sequence) const {
  uint32_t lo = 0, hi = nU_;
  while (lo < hi) {
    const uint32_t mid = lo + (hi - lo) / 2;
    if (at(mid)->sequenceID <= sequence) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

ems_status _emsDpq::AddOrdered(emsMsgRecord* m) {
  if (ems_status st = MakeRoom(); st != EMS_OK) return st;
  const uint32_t pos = FindOrdered(m->sequenceID);
  // Shifts whichever side is shorter; the free slot in front of the head or after the last element
  // absorbs the move.
  if (pos < nU_ - pos) {
    // Fewer elements in front: move them one slot towards the head.
    head_ = (head_ - 1) & wMask_;
    for (uint32_t i = 0; i < pos; ++i) a_[(head_ + i) & wMask_] = a_[(head_ + i + 1) & wMask_];
  } else {
    for (uint32_t i = nU_; i > pos; --i) a_[(head_ + i) & wMask_] = a_[(head_ + i - 1) & wMask_];
  }
  a_[(head_ + pos) & wMask_] = m;
  ++nU_;
  tail_ = (head_ + nU_ - 1) & wMask_;
  return EMS_OK;
}

}  // namespace ems
