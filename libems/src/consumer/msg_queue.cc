/*
 * Receive queue with one sequence-ordered ring per priority level, created on first use. Pop takes
 * from the highest non-empty level and hands the queue's reference to the caller, while Clear
 * releases every reference still held.
 */
#include "consumer/msg_queue.h"

#include <algorithm>
#include <new>

#include "msg/msg.h"

namespace ems {

ems_status _emsMsgQueue::AddMessage(emsMsgRecord* m) {
  if (m == nullptr) return EMS_INVALID_MSG;
  // Priorities outside the levels land on the lowest or the highest one.
  const int level = std::clamp<int32_t>(m->JMSPriority, 0, kLevels - 1);
  std::unique_ptr<_emsDpq>& dpq = msgs_[level];
  if (!dpq) {
    dpq.reset(new (std::nothrow) _emsDpq(kInitialSlots));
    if (!dpq) return EMS_NO_MEMORY;
  }
  // Grows until buffers_[level] extra slots stay free besides the one slot the ring itself keeps.
  while (dpq->nU() + 1 + buffers_[level] >= dpq->nA()) {
    if (ems_status st = dpq->Grow(); st != EMS_OK) return st;
  }
  ems_status st = !dpq->empty() && m->sequenceID < dpq->back()->sequenceID ? dpq->AddOrdered(m) : dpq->Push(m);
  if (st != EMS_OK) return st;
  // Retained only after a successful insert, so a failed add leaves the reference count untouched.
  _emsMsg_retain(m);
  ++count_;
  byteSize_ += m->totalSize;
  return EMS_OK;
}

ems_status _emsMsgQueue::Pop(emsMsgRecord** out) {
  *out = nullptr;
  if (count_ == 0) return EMS_NOT_FOUND;
  for (int level = kLevels - 1; level >= 0; --level) {
    std::unique_ptr<_emsDpq>& dpq = msgs_[level];
    if (!dpq || dpq->empty()) continue;
    emsMsgRecord* m = dpq->Pop();
    --count_;
    byteSize_ -= m->totalSize;
    const uint32_t used = dpq->nU() + buffers_[level];
    // Shrinks a mostly empty ring: capacity 1024 with 10 used exceeds 160, so the messages move to
    // a ring sized max(kInitialSlots, 20); if that allocation fails the large ring stays.
    if (dpq->nA() > kShrinkAbove && dpq->nA() > 16 * used) {
      if (dpq->empty()) {
        dpq.reset();
      } else {
        auto smaller = std::unique_ptr<_emsDpq>(new (std::nothrow) _emsDpq(std::max(kInitialSlots, 2 * used)));
        if (smaller) {
          while (!dpq->empty()) smaller->Push(dpq->Pop());
          dpq = std::move(smaller);
        }
      }
    }
    *out = m;
    return EMS_OK;
  }
  return EMS_NOT_FOUND;
}

void _emsMsgQueue::Clear() {
  for (auto& dpq : msgs_) {
    if (!dpq) continue;
    while (emsMsgRecord* m = dpq->Pop()) _emsMsg_release(m);
    dpq.reset();
  }
  count_ = 0;
  byteSize_ = 0;
}

}  // namespace ems
