/*
 * Tests the thread layer: how a stack size is chosen, raw thread creation and identity,
 * thread-local values and names, and the client thread that runs a work function in a loop. Work
 * and CountRun form that loop's body. Each run records, under Work::lock, the thread's name and
 * whether an error context exists, then wakes the waiters. Once runs reaches stop_after it returns
 * EMS_EXCEPTION, which ends the loop. WaitForRuns blocks on the same lock until a count is
 * reached. Each ClientThread test calls _ems_Allocate first, and its interrupt joins the worker,
 * so the counts read afterwards are final.
 */
#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <string>

#include "core/error.h"
#include "core/library.h"
#include "ems/error_context.h"
#include "sys/client_lock.h"
#include "sys/client_thread.h"
#include "sys/thread.h"

namespace {

using namespace ems;

// ChooseStackSize returns 0 to keep the system default, or else the size to set. A numeric
// EMS_THREAD_STACK_SIZE wins. Otherwise a default below 1048576 bytes is raised to 1 MiB, and an
// empty variable counts as unset. Text without digits keeps even a small default: "abc" with 512
// KiB gives 0.
TEST(StackSize, Rules) {
  struct Case {
    size_t system_default;
    const char* env;
    size_t expected;  // 0: the system default stays
  };
  const Case cases[] = {
      {8u << 20, nullptr, 0},         // 8 MiB default is kept
      {512u << 10, nullptr, 1u << 20},  // 512 KiB default becomes 1 MiB
      {1048575, nullptr, 1u << 20},
      {1048576, nullptr, 0},
      {8u << 20, "262144", 262144},   // the variable wins
      {512u << 10, "262144", 262144},
      {8u << 20, "abc", 0},           // no digits: system default
      {512u << 10, "abc", 0},
      {8u << 20, "0", 0},
      {8u << 20, "", 0},              // empty counts as unset
      {512u << 10, "", 1u << 20},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ChooseStackSize(c.system_default, c.env), c.expected)
        << c.system_default << " " << (c.env ? c.env : "(unset)");
  }
}

// Thread body that stores its own stack size into *out, read through the glibc-specific
// pthread_getattr_np. It stores 0 when the attributes cannot be read.
void* ReportStack(void* out) {
  pthread_attr_t attr;
  size_t size = 0;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    pthread_attr_getstacksize(&attr, &size);
    pthread_attr_destroy(&attr);
  }
  *static_cast<size_t*>(out) = size;
  return nullptr;
}

TEST(Thread, StackSizeFromTheEnvironment) {
  size_t size = 0;
  // The variable is read when the thread is created, so it can be removed right after the create
  // call and the 16 MiB still applies.
  setenv("EMS_THREAD_STACK_SIZE", "16777216", 1);
  _emsThread* t = nullptr;
  ems_status st = _emsThread_Create(&t, ReportStack, &size);
  unsetenv("EMS_THREAD_STACK_SIZE");
  ASSERT_EQ(st, EMS_OK);
  EXPECT_EQ(_emsThread_Join(t), EMS_OK);
  _emsThread_Destroy(t);
  EXPECT_EQ(size, 16777216u);
}

TEST(Thread, ArgumentsAndCurrentThread) {
  _emsThread* t = nullptr;
  EXPECT_EQ(_emsThread_Create(nullptr, ReportStack, nullptr), EMS_INVALID_ARG);
  EXPECT_EQ(_emsThread_Create(&t, nullptr, nullptr), EMS_INVALID_ARG);
  EXPECT_EQ(_emsThread_Join(nullptr), EMS_INVALID_ARG);
  EXPECT_EQ(_emsThread_IsCurrentThread(nullptr), 0);
  // These are statics because the capture-less lambda used as the thread function cannot capture
  // locals.
  static std::atomic<int> on_itself{-1};
  static _emsThread* self = nullptr;
  static _emsMutex m;
  // m is held until self is assigned, so the new thread cannot compare itself with a handle that
  // is not yet set.
  m.lock();
  ASSERT_EQ(_emsThread_Create(&t, [](void*) -> void* {
    m.lock();
    on_itself = _emsThread_IsCurrentThread(self);
    m.unlock();
    return nullptr;
  }, nullptr), EMS_OK);
  self = t;
  m.unlock();
  _emsThread_Join(t);
  EXPECT_EQ(on_itself.load(), 1);
  // From the main thread, the created thread's handle is not the current thread.
  EXPECT_EQ(_emsThread_IsCurrentThread(t), 0);
  _emsThread_Destroy(t);
}

TEST(ThreadLocal, ValuesArePerThread) {
  _emsThreadLocal* key = nullptr;
  ASSERT_EQ(_emsThreadLocal_Create(&key), EMS_OK);
  int mine = 1;
  ASSERT_EQ(_emsThreadLocal_Set(key, &mine), EMS_OK);
  void* seen = &mine;
  // A value set in one thread is not seen in another: the other thread overwrites the preset &mine
  // with null.
  std::thread([&] { _emsThreadLocal_Get(key, &seen); }).join();
  EXPECT_EQ(seen, nullptr);
  void* own = nullptr;
  ASSERT_EQ(_emsThreadLocal_Get(key, &own), EMS_OK);
  EXPECT_EQ(own, &mine);
  _emsThreadLocal_Destroy(key);
  const char* name = "x";
  _emsCurrentThread_SetName("main-name");
  // Thread names are per thread as well: a thread that never set one reads null.
  std::thread([&] { _emsCurrentThread_GetName(&name); }).join();
  EXPECT_EQ(name, nullptr);
  _emsCurrentThread_GetName(&name);
  EXPECT_STREQ(name, "main-name");
  // Clearing the main thread's name with null keeps it from leaking into later tests.
  _emsCurrentThread_SetName(nullptr);
}

// Work that counts its runs and stops by itself after `stop_after`.
struct Work {
  _emsClientLock lock;
  int runs = 0;          // guarded by lock
  int stop_after = 1 << 30;
  std::string name_seen; // guarded by lock
  bool had_context = false;
};

ems_status CountRun(void* arg) {
  auto* w = static_cast<Work*>(arg);
  const char* name = nullptr;
  _emsCurrentThread_GetName(&name);
  const char* text = nullptr;
  bool ctx = emsErrorContext_GetLastErrorString(0, &text) == EMS_OK;
  w->lock.Lock();
  ++w->runs;
  w->name_seen = name != nullptr ? name : "";
  w->had_context = ctx;
  // The run that reaches stop_after returns EMS_EXCEPTION, which ends the client thread's loop.
  bool stop = w->runs >= w->stop_after;
  w->lock.NotifyAll();
  w->lock.Unlock();
  return stop ? EMS_EXCEPTION : EMS_OK;
}

void WaitForRuns(Work& w, int runs) {
  // A wait of -1.0 has no limit. The loop rechecks runs, so a wake-up before the count is reached
  // just waits again.
  w.lock.Lock();
  while (w.runs < runs) w.lock.WaitTimeout(-1.0);
  w.lock.Unlock();
}

TEST(ClientThread, IntervalLoopRunsAtOnceAndIsInterruptedDuringItsWait) {
  ASSERT_EQ(_ems_Allocate(), EMS_OK);
  Work w;
  _emsClientThread* t = nullptr;
  ASSERT_EQ(_emsClientThread_create(&t, CountRun, &w, false, 3600.0), EMS_OK);
  ASSERT_EQ(_emsClientThread_setName(t, "EMS Test Pinger"), EMS_OK);
  // The count of library references taken before start must be back at that value after the
  // interrupt, so the worker's reference is released when it stops.
  int64_t users_before = LibraryReferences();
  ASSERT_EQ(_emsClientThread_start(t), EMS_OK);
  EXPECT_EQ(_emsClientThread_start(t), EMS_OK);  // already running: nothing happens
  WaitForRuns(w, 1);  // the first run comes at once, not after the interval
  // The worker now waits for an hour; the interrupt ends the wait and joins.
  ASSERT_EQ(_emsClientThread_interrupt(t, nullptr, nullptr, true), EMS_OK);
  EXPECT_FALSE(ClientThreadRunning(t));
  EXPECT_EQ(LibraryReferences(), users_before);
  w.lock.Lock();
  EXPECT_EQ(w.runs, 1);
  EXPECT_EQ(w.name_seen, "EMS Test Pinger");
  EXPECT_TRUE(w.had_context);
  w.lock.Unlock();
  _emsClientThread_destroy(t);
}

TEST(ClientThread, BackToBackLoopEndsWhenTheWorkFails) {
  ASSERT_EQ(_ems_Allocate(), EMS_OK);
  Work w;
  w.stop_after = 5;
  _emsClientThread* t = nullptr;
  // An interval of 0 runs the work back to back. The fifth run returns EMS_EXCEPTION and the loop
  // ends, so runs stays at exactly 5.
  ASSERT_EQ(_emsClientThread_create(&t, CountRun, &w, false, 0), EMS_OK);
  ASSERT_EQ(_emsClientThread_start(t), EMS_OK);
  WaitForRuns(w, 5);
  ASSERT_EQ(_emsClientThread_interrupt(t, nullptr, nullptr, true), EMS_OK);
  w.lock.Lock();
  EXPECT_EQ(w.runs, 5);
  w.lock.Unlock();
  _emsClientThread_destroy(t);
}

int stop_calls = 0;

TEST(ClientThread, InterruptCallsTheStopFunction) {
  ASSERT_EQ(_ems_Allocate(), EMS_OK);
  Work w;
  _emsClientThread* t = nullptr;
  ASSERT_EQ(_emsClientThread_create(&t, CountRun, &w, false, 0.001), EMS_OK);
  ASSERT_EQ(_emsClientThread_start(t), EMS_OK);
  WaitForRuns(w, 3);  // short intervals: the work runs again and again
  // The stop function is called exactly once, with the closure passed to interrupt, here
  // &stop_calls.
  ASSERT_EQ(_emsClientThread_interrupt(t, [](void* a) { ++*static_cast<int*>(a); }, &stop_calls, true),
            EMS_OK);
  EXPECT_EQ(stop_calls, 1);
  _emsClientThread_destroy(t);
}

TEST(ClientThread, BadArguments) {
  // An error context is created and the thread's stored errors are cleared first. The failed
  // create then leaves a message ending in ": Invalid argument" and a one-frame trace naming
  // _emsClientThread_create.
  emsErrorContext ctx = 0;
  ASSERT_EQ(emsErrorContext_Create(&ctx), EMS_OK);
  _emsLocalErrorStorage_Clear();
  _emsClientThread* t = nullptr;
  EXPECT_EQ(_emsClientThread_create(&t, nullptr, nullptr, false, 1), EMS_INVALID_ARG);
  const char* text = nullptr;
  emsErrorContext_GetLastErrorString(0, &text);
  EXPECT_TRUE(std::string(text).ends_with(": Invalid argument")) << text;
  emsErrorContext_GetLastErrorStackTrace(0, &text);
  EXPECT_STREQ(text, "_emsClientThread_create\n");
  EXPECT_EQ(_emsClientThread_start(nullptr), EMS_INVALID_ARG);
  EXPECT_EQ(_emsClientThread_interrupt(nullptr, nullptr, nullptr, true), EMS_INVALID_ARG);
  EXPECT_EQ(_emsClientThread_setName(nullptr, "x"), EMS_INVALID_ARG);
}

}  // namespace
