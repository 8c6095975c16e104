// The receive queue and its ring, without a server.
#include <algorithm>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "consumer/dpq.h"
#include "consumer/msg_queue.h"
#include "msg/msg.h"

namespace {

using ems::_emsDpq;
using ems::_emsMsgQueue;

// Messages made for a test and released at its end.
class Messages {
 public:
  // Releases each message made by this test once, dropping the creation reference; messages still
  // held by a queue keep the queue's own reference until that queue lets go of it.
  ~Messages() {
    for (emsMsgRecord* m : made_) ems::_emsMsg_release(m);
  }
  // Creates a message with the given sequence id and priority, and records it so the destructor
  // releases it; the default priority 4 puts it on level 4, the level whose capacity the growth
  // test watches.
  emsMsgRecord* Make(int64_t sequence, int32_t priority = 4) {
    emsMsgRecord* m = nullptr;
    EXPECT_EQ(ems::_emsMsg_createEx(&m), EMS_OK);
    m->sequenceID = sequence;
    m->JMSPriority = priority;
    made_.push_back(m);
    return m;
  }

 private:
  std::vector<emsMsgRecord*> made_;
};

// Pops until Pop stops returning EMS_OK and collects sequence ids in pop order; each popped
// message is released because Pop hands the queue's reference to the caller.
std::vector<int64_t> Drain(_emsMsgQueue& q) {
  std::vector<int64_t> out;
  emsMsgRecord* m = nullptr;
  while (q.Pop(&m) == EMS_OK) {
    out.push_back(m->sequenceID);
    ems::_emsMsg_release(m);
  }
  return out;
}

TEST(MsgQueue, OutOfOrderSequenceIdsLeaveInOrderAndAHigherPriorityFirst) {
  Messages made;
  _emsMsgQueue q;
  // Sequence ids 5, 7 and 6 go onto level 4 out of order, and 9 goes onto level 8; the higher
  // level empties first, and level 4 then yields 5, 6, 7.
  for (int64_t seq : {5, 7, 6}) ASSERT_EQ(q.AddMessage(made.Make(seq)), EMS_OK);
  ASSERT_EQ(q.AddMessage(made.Make(9, 8)), EMS_OK);
  EXPECT_EQ(q.count(), 4);
  EXPECT_EQ(Drain(q), (std::vector<int64_t>{9, 5, 6, 7}));
  EXPECT_EQ(q.count(), 0);
}

TEST(MsgQueue, PrioritiesOutsideZeroToNineAreClamped) {
  struct Case {
    int32_t priority;
    int level;
  };
  // 12 is clamped to 9 and -3 to 0, while in-range values keep their level. Only the level that
  // got a message reports capacity 32 and every other level reports 0, so a level's ring is
  // created only when its first message arrives.
  for (const Case& c : {Case{12, 9}, Case{-3, 0}, Case{9, 9}, Case{0, 0}, Case{5, 5}}) {
    SCOPED_TRACE(c.priority);
    Messages made;
    _emsMsgQueue q;
    ASSERT_EQ(q.AddMessage(made.Make(1, c.priority)), EMS_OK);
    for (int level = 0; level < _emsMsgQueue::kLevels; ++level) {
      EXPECT_EQ(q.capacity(level), level == c.level ? 32u : 0u) << "level " << level;
    }
  }
}

TEST(MsgQueue, EmptyQueueAndNullMessage) {
  _emsMsgQueue q;
  emsMsgRecord* m = reinterpret_cast<emsMsgRecord*>(1);
  EXPECT_EQ(q.Pop(&m), EMS_NOT_FOUND);
  EXPECT_EQ(m, nullptr);
  EXPECT_EQ(q.AddMessage(nullptr), EMS_INVALID_MSG);
}

TEST(MsgQueue, ALevelGrowsByDoublingAndShrinksOnceSixteenTimesTooLarge) {
  Messages made;
  _emsMsgQueue q;
  // Starting from 32 slots, 1000 messages need five doublings: 32, 64, 128, 256, 512, 1024.
  for (int64_t seq = 1; seq <= 1000; ++seq) ASSERT_EQ(q.AddMessage(made.Make(seq)), EMS_OK);
  EXPECT_EQ(q.capacity(4), 1024u);
  emsMsgRecord* m = nullptr;
  for (int i = 0; i < 936; ++i) {
    ASSERT_EQ(q.Pop(&m), EMS_OK);
    ems::_emsMsg_release(m);
  }
  EXPECT_EQ(q.capacity(4), 1024u);  // 64 left: 1024 is not more than 16 × 64
  ASSERT_EQ(q.Pop(&m), EMS_OK);
  EXPECT_EQ(m->sequenceID, 937);
  ems::_emsMsg_release(m);
  // 1024 is more than 16 × 63 = 1008, so the ring shrinks; 2 × 63 = 126 rounds up to the power of
  // two 128.
  EXPECT_EQ(q.capacity(4), 128u);  // 63 left: rebuilt with 2 × 63 rounded up
  std::vector<int64_t> rest = Drain(q);
  ASSERT_EQ(rest.size(), 63u);
  EXPECT_TRUE(std::is_sorted(rest.begin(), rest.end()));
  EXPECT_EQ(rest.front(), 938);
  EXPECT_EQ(q.capacity(4), 128u);  // small rings stay
}

TEST(MsgQueue, ClearReleasesTheQueuedMessages) {
  Messages made;
  emsMsgRecord* m = made.Make(1);
  {
    _emsMsgQueue q;
    ASSERT_EQ(q.AddMessage(m), EMS_OK);
    // The queue holds its own reference while the message waits, and the queue's destructor
    // releases it.
    EXPECT_EQ(m->refs.load(), 2);
  }
  EXPECT_EQ(m->refs.load(), 1);
}

TEST(Dpq, CapacityIsThePowerOfTwoAtOrAboveTheRequestAndOneSlotStaysFree) {
  // A request of 0 or 1 gives one slot, 5 rounds up to 8, and 32 stays 32.
  EXPECT_EQ(_emsDpq(0).nA(), 1u);
  EXPECT_EQ(_emsDpq(1).nA(), 1u);
  EXPECT_EQ(_emsDpq(5).nA(), 8u);
  EXPECT_EQ(_emsDpq(32).nA(), 32u);
  Messages made;
  _emsDpq d(4);
  for (int64_t seq = 1; seq <= 3; ++seq) ASSERT_EQ(d.Push(made.Make(seq)), EMS_OK);
  // Three messages fill four slots because one slot always stays free, so the fourth push doubles
  // the ring to 8.
  EXPECT_EQ(d.nA(), 4u);
  ASSERT_EQ(d.Push(made.Make(4)), EMS_OK);
  EXPECT_EQ(d.nA(), 8u);
}

// Pushes at both ends, pops and ordered inserts on a ring that wraps, against a sorted model.
TEST(Dpq, OrderedInsertsOnAWrappedRingKeepAscendingOrder) {
  // A fixed seed makes every run draw the same sequence ids.
  std::mt19937 rng(7);
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    Messages made;
    _emsDpq d(4);
    std::vector<int64_t> model;
    for (int64_t seq = 100; seq < 110; ++seq) {
      ASSERT_EQ(d.Push(made.Make(seq)), EMS_OK);
      model.push_back(seq);
    }
    for (int i = 0; i < 6; ++i) {  // move the head forward so that the ring wraps
      ASSERT_NE(d.Pop(), nullptr);
      model.erase(model.begin());
    }
    // 50 is below every remaining id (104 to 109), so putting it at the head keeps the model
    // ascending.
    ASSERT_EQ(d.PushFirst(made.Make(50)), EMS_OK);
    model.insert(model.begin(), 50);
    for (int i = 0; i < 40; ++i) {
      const int64_t seq = std::uniform_int_distribution<int64_t>(0, 200)(rng);
      ASSERT_EQ(d.AddOrdered(made.Make(seq)), EMS_OK);
      model.insert(std::upper_bound(model.begin(), model.end(), seq), seq);
      // Pops at i = 0, 7, 14, 21, 28 and 35 check that the smallest id leaves first while inserts
      // go on.
      if (i % 7 == 0) {
        ASSERT_EQ(d.Pop()->sequenceID, model.front());
        model.erase(model.begin());
      }
    }
    ASSERT_EQ(d.nU(), model.size());
    EXPECT_LT(d.nU(), d.nA());
    for (int64_t expected : model) ASSERT_EQ(d.Pop()->sequenceID, expected);
    EXPECT_TRUE(d.empty());
    EXPECT_EQ(d.Pop(), nullptr);
  }
}

}  // namespace
