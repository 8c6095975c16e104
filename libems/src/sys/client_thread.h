// The client thread: a named worker that runs a work function once per interval (or back to back)
// until the work fails or the thread is interrupted. The pingers and the connection checker are
// client threads.
//
// Lifecycle: create (not running) → start (running; one library user) → stopped when the work
// returns non-zero or Interrupt clears `isRunning` → joined by Interrupt → destroyed by its owner.
// While running, the thread has an error context of its own and its thread name is `name`.
//
// Thread-safety: start/interrupt/setName may be called from any thread; `isRunning` and the thread
// handle are guarded by `lock`. The work function runs without `lock`, so an interrupt waits at most
// for the end of one run of the work.
#ifndef EMS_SYS_CLIENT_THREAD_H_
#define EMS_SYS_CLIENT_THREAD_H_

#include <memory>
#include <string>

#include "ems/status.h"
#include "sys/mutex.h"
#include "sys/thread.h"

namespace ems {

class _emsObjectIdRec;

using _emsClientWorkFunc = ems_status (*)(void* arg);  // EMS_OK to go on
using _emsClientStopFunc = void (*)(void* arg);

struct _emsClientThread {
  _emsThread* thread = nullptr;        // guarded by lock
  bool isRunning = false;              // guarded by lock
  _emsMutex lock;
  std::unique_ptr<_emsCondition> timerCondition;  // only when interval > 0
  _emsClientWorkFunc workFunc = nullptr;
  void* workFuncArg = nullptr;         // with isArgObject: an _emsObjectIdRec* passed as void*
  bool isArgObject = false;            // workFuncArg is a registered object; one reference held
  double interval = 0;                 // seconds
  std::string name;                    // guarded by lock
  bool hasName = false;                // guarded by lock
};

// EMS_INVALID_ARG (text "Invalid argument") for a null out-parameter or work function.
ems_status _emsClientThread_create(_emsClientThread** out, _emsClientWorkFunc work, void* arg,
                                   bool is_arg_object, double interval);
// Replaces the name with a copy (null clears it). EMS_INVALID_ARG for a null record.
ems_status _emsClientThread_setName(_emsClientThread* thread, const char* name);
// Starts the worker; a running worker is left alone. EMS_INVALID_ARG for a null record.
ems_status _emsClientThread_start(_emsClientThread* thread);
// Stops the worker: clears isRunning, calls stop(stop_arg) when given, wakes a waiting loop, and
// with `join` waits for the worker's end. Called on the worker itself (from its work function), or
// without `join`, the worker is detached instead: it ends after its current run of the work, and
// the record must stay alive until then.
ems_status _emsClientThread_interrupt(_emsClientThread* thread, _emsClientStopFunc stop,
                                      void* stop_arg, bool join);
void _emsClientThread_destroy(_emsClientThread* thread);

// Whether the worker is running (for tests and owners).
bool ClientThreadRunning(_emsClientThread* thread);

}  // namespace ems

#endif  // EMS_SYS_CLIENT_THREAD_H_
