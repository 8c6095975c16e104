// Messages and destinations used from several threads: records made on one thread and dropped on
// another (each thread keeps a few chunks of the record pools), and one destination written by
// several threads at once (its encoded name is made by the first write and shared).
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dest/destination.h"
#include "msg/msg.h"
#include "msg_test_util.h"

namespace ems::testing {
namespace {

// Builds a map message with n string fields named fieldI holding valueI, gives it the topic
// destination "a.b.c", and returns the encoded frame; Frame copies the bytes before owned destroys
// the message on return.
Bytes MapFrameWithFields(int n) {
  emsMsg m = nullptr;
  EXPECT_EQ(emsMapMsg_Create(&m), EMS_OK);
  MsgPtr owned(m);
  for (int i = 0; i < n; ++i) {
    EXPECT_EQ(emsMapMsg_SetString(m, ("field" + std::to_string(i)).c_str(), ("value" + std::to_string(i)).c_str()),
              EMS_OK);
  }
  _emsDestination* d = nullptr;
  EXPECT_EQ(_emsDestination_create(&d, EMS_TOPIC, const_cast<char*>("a.b.c"), true), EMS_OK);
  _emsMsg_setDestination(m, d);
  // The destination is released right after it is handed to the message, yet the consumer below
  // still reads "a.b.c" from messages decoded from this frame.
  _emsDestination_Release(d);
  return Frame(m);
}

TEST(MessagesAcrossThreads, MadeOnOneThreadDroppedOnAnother) {
  // Seven fields, so both field3 (checked by producers) and field6 (checked by the consumer)
  // exist.
  const Bytes frame = MapFrameWithFields(7);
  std::mutex mu;
  std::condition_variable cv;
  std::deque<emsMsg> queue;
  constexpr int kProducers = 3;
  constexpr int kPerProducer = 2000;
  // Threads count failures here instead of asserting, and the main thread checks the total once
  // after every join.
  std::atomic<int> bad{0};
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&] {
      for (int i = 0; i < kPerProducer; ++i) {
        emsMsg m = nullptr;
        if (emsMsg_CreateFromBytes(&m, frame.data(), static_cast<ems_int>(frame.size())) != EMS_OK) {
          ++bad;
          continue;
        }
        // Decode here, drop on the consumer's thread.
        const char* v = nullptr;
        if (emsMapMsg_GetString(m, "field3", &v) != EMS_OK || std::string(v) != "value3") ++bad;
        // Each push under the lock is matched by exactly one pop in the consumer, and notify_one
        // wakes it if it is waiting.
        std::lock_guard<std::mutex> lock(mu);
        queue.push_back(m);
        cv.notify_one();
      }
    });
  }
  std::thread consumer([&] {
    // The consumer stops after 3 × 2000 = 6000 messages, one for each producer iteration.
    for (int got = 0; got < kProducers * kPerProducer; ++got) {
      emsMsg m = nullptr;
      {
        std::unique_lock<std::mutex> lock(mu);
        // The predicate covers spurious wakeups and notifications sent before this wait began.
        cv.wait(lock, [&] { return !queue.empty(); });
        m = queue.front();
        queue.pop_front();
      }
      const char* v = nullptr;
      if (emsMapMsg_GetString(m, "field6", &v) != EMS_OK || std::string(v) != "value6") ++bad;
      emsDestinationType type;
      const char* name = nullptr;
      if (emsMsg_GetDestinationName(m, &type, &name) != EMS_OK || std::string(name) != "a.b.c") ++bad;
      // This drops, on the consumer thread, a record that a producer thread created.
      emsMsg_Destroy(m);
      // The consumer's own messages take the chunks it just gave back.
      emsMsg own = nullptr;
      if (emsMapMsg_Create(&own) != EMS_OK || emsMapMsg_SetString(own, "k", "v") != EMS_OK) ++bad;
      emsMsg_Destroy(own);
    }
  });
  for (auto& t : producers) t.join();
  consumer.join();
  EXPECT_EQ(bad.load(), 0);
}

TEST(DestinationAcrossThreads, WrittenByManyThreadsAtOnce) {
  const char* name = "NL.ZT.IT.SOLVARA.STATEDETERMINATION.INBOUND.T.01";
  // The expected bytes, from a destination of its own.
  _emsDestination* reference = nullptr;
  // The expected bytes come from a separate destination, so the shared one's first write cannot
  // affect them.
  ASSERT_EQ(_emsDestination_create(&reference, EMS_TOPIC, const_cast<char*>(name), true), EMS_OK);
  _emsStream* s = _emsStream_create(8);
  ASSERT_EQ(_emsStream_writeDestination(s, reference), EMS_OK);
  // Only the first pos bytes are copied, which is the part the write filled.
  const Bytes expected(s->buffer->data, s->buffer->data + s->pos);
  _emsStream_destroy(s);
  _emsDestination_Release(reference);

  // Each of the 20 rounds uses a fresh destination, so every round starts with four threads racing
  // on the first write of its name.
  for (int round = 0; round < 20; ++round) {
    _emsDestination* shared = nullptr;
    ASSERT_EQ(_emsDestination_create(&shared, EMS_TOPIC, const_cast<char*>(name), true), EMS_OK);
    std::atomic<bool> go{false};
    std::atomic<int> bad{0};
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
      writers.emplace_back([&] {
        _emsStream* own = _emsStream_create(8);
        while (!go.load()) std::this_thread::yield();
        for (int i = 0; i < 50; ++i) {
          // The stream is restarted before each of the 50 writes, so data[0, pos) holds only this
          // write and can be compared with expected.
          _emsStream_startWriting(own);
          if (_emsStream_writeDestination(own, shared) != EMS_OK ||
              Bytes(own->buffer->data, own->buffer->data + own->pos) != expected) {
            ++bad;
          }
        }
        _emsStream_destroy(own);
      });
    }
    go.store(true);
    for (auto& t : writers) t.join();
    EXPECT_EQ(bad.load(), 0);
    // The shared destination is released only after every writer has joined.
    _emsDestination_Release(shared);
  }
}

}  // namespace
}  // namespace ems::testing
