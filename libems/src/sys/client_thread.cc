/*
 * Runs a caller's work function on a thread of its own, over and over, until the work returns a
 * non-OK status or an interrupt clears isRunning. Create builds the record, plus the condition the
 * loop waits on between runs when the interval is positive. Start spawns ClientThreadMain and
 * takes one library reference, which ClientThreadMain releases when it exits. Interrupt clears the
 * flag, wakes a timed wait, then joins or detaches the handle; destroy drops the reference held on
 * an object argument and frees the record. isRunning, the handle and the name are shared with the
 * worker under the record's lock.
 */
#include "sys/client_thread.h"

#include <mutex>
#include <new>

#include "core/error.h"
#include "core/library.h"
#include "core/object_id.h"
#include "ems/error_context.h"

namespace ems {
namespace {

// The worker's body; arg is the record that _emsClientThread_start passed in.
void* ClientThreadMain(void* arg) {
  auto* t = static_cast<_emsClientThread*>(arg);
  emsErrorContext ctx = 0;
  // The context lives as long as this thread does, and it is closed at exit only if creation left
  // it non-zero.
  emsErrorContext_Create(&ctx);
  std::string name;
  bool has_name;
  {
    // The name is copied under the lock so a concurrent setName cannot change the string while it
    // is read; the thread name itself is set after the lock is released.
    std::lock_guard<_emsMutex> g(t->lock);
    name = t->name;
    has_name = t->hasName;
  }
  _emsCurrentThread_SetName(has_name ? name.c_str() : nullptr);

  for (;;) {
    // The work runs without the lock, so start, interrupt and setName from other threads are not
    // blocked by a long run.
    ems_status st = t->workFunc(t->workFuncArg);
    bool run;
    {
      std::lock_guard<_emsMutex> g(t->lock);
      // A failed run ends the loop the same way an interrupt does, and ClientThreadRunning then
      // reports false.
      if (st != EMS_OK) t->isRunning = false;
      // Without a condition (interval 0 or less) the next run starts at once; with interval 2.5
      // the loop pauses up to 2.5 seconds after each run.
      if (t->isRunning && t->timerCondition) {
        // A signal, a spurious wake-up or the time-out ends the wait; an interrupt has cleared
        // isRunning by then.
        t->timerCondition->TimedWait(t->lock, t->interval);
      }
      // This flag, read under the lock, is the only exit test, so an interrupt that arrives during
      // the work ends the loop after that run.
      run = t->isRunning;
    }
    if (!run) break;
  }

  _emsCurrentThread_SetName(nullptr);
  if (ctx != 0) emsErrorContext_Close(ctx);
  // Balances the _libemsGlobal_Retain taken in _emsClientThread_start.
  _libemsGlobal_Release();
  return nullptr;
}

}  // namespace

ems_status _emsClientThread_create(_emsClientThread** out, _emsClientWorkFunc work, void* arg,
                                   bool is_arg_object, double interval) {
  if (out == nullptr || work == nullptr) {
    _emsLocalErrorString_Write("_emsClientThread_create", "Invalid argument");
    return EMS_INVALID_ARG;
  }
  // The nothrow form turns an allocation failure into EMS_NO_MEMORY instead of an exception.
  auto* t = new (std::nothrow) _emsClientThread();
  if (t == nullptr) {
    _emsLocalErrorString_Write("_emsClientThread_create", nullptr);
    return EMS_NO_MEMORY;
  }
  if (interval > 0) {
    t->timerCondition.reset(new (std::nothrow) _emsCondition());
    if (!t->timerCondition) {
      delete t;
      _emsLocalErrorString_Write("_emsClientThread_create", nullptr);
      return EMS_NO_MEMORY;
    }
  }
  t->workFunc = work;
  t->workFuncArg = arg;
  // A null argument is never treated as an object, so no reference is taken or dropped for it.
  t->isArgObject = is_arg_object && arg != nullptr;
  t->interval = interval;
  // _emsClientThread_destroy releases this reference.
  if (t->isArgObject) _emsObjectId_Retain(static_cast<_emsObjectIdRec*>(arg));
  *out = t;
  return EMS_OK;
}

ems_status _emsClientThread_setName(_emsClientThread* thread, const char* name) {
  if (thread == nullptr) return EMS_INVALID_ARG;
  std::lock_guard<_emsMutex> g(thread->lock);
  thread->hasName = name != nullptr;
  thread->name = name != nullptr ? name : "";
  return EMS_OK;
}

ems_status _emsClientThread_start(_emsClientThread* thread) {
  if (thread == nullptr) return EMS_INVALID_ARG;
  std::lock_guard<_emsMutex> g(thread->lock);
  // A second start while running does nothing and takes no extra library reference.
  if (thread->isRunning) return EMS_OK;
  // Set before the thread exists so the worker's first check sees true.
  thread->isRunning = true;
  _libemsGlobal_Retain();
  ems_status st = _emsThread_Create(&thread->thread, ClientThreadMain, thread);
  // On failure the record returns to the not-running state and the reference is given back, so
  // start can be tried again.
  if (st != EMS_OK) {
    thread->isRunning = false;
    thread->thread = nullptr;
    _libemsGlobal_Release();
    _emsLocalErrorString_Write("_emsClientThread_start", nullptr);
  }
  return st;
}

ems_status _emsClientThread_interrupt(_emsClientThread* thread, _emsClientStopFunc stop,
                                      void* stop_arg, bool join) {
  if (thread == nullptr) return EMS_INVALID_ARG;
  _emsThread* worker = nullptr;
  {
    std::lock_guard<_emsMutex> g(thread->lock);
    // The flag is cleared before the signal: a worker that wakes, or that has not reached its wait
    // yet, then sees false and skips or leaves the wait.
    thread->isRunning = false;
    if (stop != nullptr) stop(stop_arg);
    if (thread->timerCondition) thread->timerCondition->Signal();
    worker = thread->thread;
    // The handle is taken out under the lock, so only one interrupt call joins or detaches it;
    // later calls see null and return EMS_OK.
    thread->thread = nullptr;
  }
  if (worker == nullptr) return EMS_OK;
  // A worker that interrupts itself cannot join itself, so it is detached instead.
  if (join && !_emsThread_IsCurrentThread(worker)) {
    _emsThread_Join(worker);
  } else {
    _emsThread_Detach(worker);
  }
  _emsThread_Destroy(worker);
  return EMS_OK;
}

void _emsClientThread_destroy(_emsClientThread* thread) {
  if (thread == nullptr) return;
  // Drops the reference taken in _emsClientThread_create.
  if (thread->isArgObject) _emsObjectId_ReleaseEx(static_cast<_emsObjectIdRec*>(thread->workFuncArg), false);
  delete thread;
}

bool ClientThreadRunning(_emsClientThread* thread) {
  if (thread == nullptr) return false;
  std::lock_guard<_emsMutex> g(thread->lock);
  return thread->isRunning;
}

}  // namespace ems
