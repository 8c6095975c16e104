// Threads, thread-local storage and per-thread names of the EMS client.
//
// Threads are POSIX threads created joinable with a chosen stack size: EMS_THREAD_STACK_SIZE
// (bytes, read at every creation; 0 or a text without digits leaves the system default) or, when
// unset, at least 1 MiB. A `_emsThread` wrapper is owned by whoever created it and must be joined
// or detached before it is destroyed.
//
// Thread-safety: every function may be called from any thread; a thread's name and its thread-local
// values are visible only to that thread.
#ifndef EMS_SYS_THREAD_H_
#define EMS_SYS_THREAD_H_

#include <pthread.h>

#include <cstddef>

#include "ems/status.h"

namespace ems {

using _emsThreadFunc = void* (*)(void* arg);

struct _emsThread {
  pthread_t thread{};
};

// The stack size a new thread gets, given the system's default and the value of
// EMS_THREAD_STACK_SIZE (null when unset). 0 means "leave the system's default".
size_t ChooseStackSize(size_t system_default, const char* env_value);

// Starts `fn(arg)` on a new joinable thread. EMS_INVALID_ARG for a null out-parameter or function,
// EMS_NO_MEMORY, EMS_OS_ERROR when the thread or its stack size cannot be set up.
ems_status _emsThread_Create(_emsThread** out, _emsThreadFunc fn, void* arg);
ems_status _emsThread_Join(_emsThread* thread);
ems_status _emsThread_Detach(_emsThread* thread);
void _emsThread_Destroy(_emsThread* thread);
int _emsThread_IsCurrentThread(const _emsThread* thread);  // 1 on that thread, else 0
ems_status _emsThread_Once(pthread_once_t* control, void (*fn)());

// A thread-specific data key.
struct _emsThreadLocal {
  pthread_key_t key{};
};
ems_status _emsThreadLocal_Create(_emsThreadLocal** out);
ems_status _emsThreadLocal_Set(_emsThreadLocal* key, void* value);
ems_status _emsThreadLocal_Get(_emsThreadLocal* key, void** out);  // null when never set
// Deletes the key (the client's own keys live for the life of the process).
void _emsThreadLocal_Destroy(_emsThreadLocal* key);

// The calling thread's name, as used in trace lines. The pointer is kept, not copied: the caller
// keeps the text alive while it is set.
void _emsCurrentThread_SetName(const char* name);
void _emsCurrentThread_GetName(const char** out);

}  // namespace ems

#endif  // EMS_SYS_THREAD_H_
