/*
 * Tests the waiting primitives: deadline arithmetic, the condition with timed waits, the recursive
 * mutex, and the client lock, which adds a waiting count and an unlock handler to a mutex and
 * condition. WaitAndNotify runs a waiter thread and a notifier. The notifier polls until the
 * waiter is inside WaitTimeout, then sets done and notifies under the lock. The waiter loops on
 * done, so a spurious wake-up cannot end it early. The unlock-handler test uses file-level globals
 * because the handler receives only its closure.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "sys/client_lock.h"
#include "sys/mutex.h"

namespace {

using namespace ems;

TEST(Deadline, NanosecondsCarryIntoSeconds) {
  // 0.5 s from 10.999999 s ends at 11.499999 s.
  timespec base{10, 999999000};
  timespec d = AddSeconds(base, 0.5);
  EXPECT_EQ(d.tv_sec, 11);
  EXPECT_EQ(d.tv_nsec, 499999000);
  d = AddSeconds(timespec{3, 0}, 2.25);
  EXPECT_EQ(d.tv_sec, 5);
  EXPECT_EQ(d.tv_nsec, 250000000);
  // A negative amount leaves the base time unchanged rather than moving the deadline back.
  d = AddSeconds(timespec{3, 7}, -1.0);
  EXPECT_EQ(d.tv_sec, 3);
  EXPECT_EQ(d.tv_nsec, 7);
}

int64_t MonotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // int64_t{} widens the seconds before the multiply, so the nanosecond product cannot overflow a
  // 32-bit time_t.
  return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

TEST(Deadline, TimedWaitRunsItsFullLengthOnTheMonotonicClock) {
  // A deadline taken on another clock than the wait's would end the wait at once or never.
  _emsMutex m;
  _emsCondition c;
  std::lock_guard<_emsMutex> g(m);
  int64_t start = MonotonicNs();
  EXPECT_EQ(c.TimedWait(m, 0.05), EMS_TIMEOUT);
  // At least 50000000 ns, the full 0.05 s, must pass on the monotonic clock before EMS_TIMEOUT.
  EXPECT_GE(MonotonicNs() - start, 50000000);
}

TEST(Condition, TimedWaitTimesOut) {
  _emsMutex m;
  _emsCondition c;
  m.lock();
  EXPECT_EQ(c.TimedWait(m, 0.02), EMS_TIMEOUT);
  // A zero or negative wait does not block and reports EMS_TIMEOUT at once.
  EXPECT_EQ(c.TimedWait(m, 0), EMS_TIMEOUT);
  EXPECT_EQ(c.TimedWait(m, -3), EMS_TIMEOUT);
  m.unlock();
}

TEST(Condition, TimedWaitIsWokenBySignal) {
  _emsMutex m;
  _emsCondition c;
  bool ready = false;  // guarded by m
  std::thread t([&] {
    std::lock_guard<_emsMutex> g(m);
    ready = true;
    c.Signal();
  });
  m.lock();
  ems_status last = EMS_OK;
  // The loop ends on the ready flag, not on a wake-up alone. The 30 s limit only bounds a hung
  // test.
  while (!ready) {
    last = c.TimedWait(m, 30.0);
    if (last != EMS_OK) break;
  }
  EXPECT_TRUE(ready);
  EXPECT_EQ(last, EMS_OK);
  m.unlock();
  t.join();
}

TEST(Mutex, IsRecursive) {
  _emsMutex m;
  m.lock();
  // The owner may take the mutex again, and each take needs its own unlock. After three takes and
  // two unlocks, one hold is left, so the other thread's try_lock fails.
  EXPECT_TRUE(m.try_lock());
  m.lock();
  m.unlock();
  m.unlock();
  std::atomic<bool> other_got_it{true};
  std::thread([&] { other_got_it = m.try_lock(); }).join();
  EXPECT_FALSE(other_got_it);
  m.unlock();
  std::thread([&] {
    other_got_it = m.try_lock();
    if (other_got_it) m.unlock();
  }).join();
  EXPECT_TRUE(other_got_it);
}

TEST(ClientLock, TimeOutsAndTheWaitingCount) {
  _emsClientLock* lock = nullptr;
  ASSERT_EQ(_emsClientLock_create(&lock), EMS_OK);
  lock->Lock();
  // Each of these waits times out with the lock held, and afterwards the waiting count is 0, so a
  // waiter that times out is taken off the count.
  EXPECT_EQ(_emsClientLock_waitTimeout(lock, -2.0), EMS_TIMEOUT);  // returns at once
  EXPECT_EQ(_emsClientLock_waitTimeout(lock, 0.0), EMS_TIMEOUT);
  EXPECT_EQ(_emsClientLock_waitTimeout(lock, 0.01), EMS_TIMEOUT);
  EXPECT_EQ(lock->waiting_for_testing(), 0);
  // A notify without waiters changes nothing.
  EXPECT_EQ(_emsClientLock_notify(lock), EMS_OK);
  EXPECT_EQ(_emsClientLock_notifyAll(lock), EMS_OK);
  EXPECT_EQ(lock->waiting_for_testing(), 0);
  lock->Unlock();
  _emsClientLock_destroy(lock);
  // After destroy only null is passed, and each entry point refuses it with EMS_INVALID_ARG.
  EXPECT_EQ(_emsClientLock_waitTimeout(nullptr, 1), EMS_INVALID_ARG);
  EXPECT_EQ(_emsClientLock_notify(nullptr), EMS_INVALID_ARG);
  EXPECT_EQ(_emsClientLock_notifyAll(nullptr), EMS_INVALID_ARG);
  EXPECT_EQ(_emsClientLock_unlock(nullptr), EMS_INVALID_ARG);
  EXPECT_EQ(_emsClientLock_setUnlockHandler(nullptr, nullptr, nullptr), EMS_INVALID_ARG);
  EXPECT_EQ(_emsClientLock_create(nullptr), EMS_INVALID_ARG);
}

// Runs a waiter with the given wait and a notifier that sets the flag once the waiter waits.
void WaitAndNotify(double seconds, bool all) {
  _emsClientLock lock;
  bool done = false;  // guarded by lock
  std::atomic<bool> waiting{false};
  ems_status result = EMS_INVALID_ARG;
  std::thread waiter([&] {
    lock.Lock();
    while (!done) {
      waiting = true;
      result = lock.WaitTimeout(seconds);
      if (result != EMS_OK) break;
    }
    lock.Unlock();
  });
  for (;;) {
    lock.Lock();
    // The atomic flag alone may be set before WaitTimeout is entered. Requiring a nonzero waiting
    // count, read under the lock, ensures the notify reaches a thread that is really waiting.
    bool ready = waiting.load() && lock.waiting_for_testing() > 0;
    if (ready) {
      done = true;
      if (all) {
        lock.NotifyAll();
      } else {
        lock.Notify();
      }
      // A notify removes the woken waiter from the count at once, before that thread has run
      // again.
      EXPECT_EQ(lock.waiting_for_testing(), 0);
    }
    lock.Unlock();
    if (ready) break;
    std::this_thread::yield();
  }
  waiter.join();
  EXPECT_EQ(result, EMS_OK);
}

TEST(ClientLock, UnlimitedWaitIsWokenByNotify) { WaitAndNotify(-1.0, false); }
TEST(ClientLock, TimedWaitIsWokenByNotifyAll) { WaitAndNotify(30.0, true); }

int handler_calls = 0;
bool lock_was_free = false;
_emsClientLock* handler_lock = nullptr;

void UnlockHandler(void* closure) {
  ++handler_calls;
  *static_cast<int*>(closure) += 1;
  // The handler runs after the release: another thread can take the lock now.
  std::thread([] {
    // condLock is recursive, so only a different thread can test it. Its try_lock succeeds only if
    // the release came before the handler ran.
    lock_was_free = handler_lock->condLock.try_lock();
    if (lock_was_free) handler_lock->condLock.unlock();
  }).join();
}

TEST(ClientLock, UnlockHandlerRunsOnceAfterTheRelease) {
  _emsClientLock lock;
  handler_lock = &lock;
  int closure = 0;
  lock.Lock();
  ASSERT_EQ(_emsClientLock_setUnlockHandler(&lock, UnlockHandler, &closure), EMS_OK);
  ASSERT_EQ(_emsClientLock_unlock(&lock), EMS_OK);
  EXPECT_EQ(handler_calls, 1);
  EXPECT_EQ(closure, 1);
  EXPECT_TRUE(lock_was_free);
  lock.Lock();
  lock.Unlock();
  EXPECT_EQ(handler_calls, 1);  // cleared after its run
}

}  // namespace
