/*
 * Wraps POSIX threads, thread-specific keys and a per-thread name behind functions that return EMS
 * status codes. _emsThread_Create asks ChooseStackSize for a stack size based on the system
 * default and EMS_THREAD_STACK_SIZE, then starts a joinable thread. The caller later joins or
 * detaches that thread and finally destroys the handle. Thread-local keys go through create,
 * set/get and destroy. The thread name lives in a C++ thread_local pointer, not in a key.
 */
#include "sys/thread.h"

#include <cstdlib>
#include <new>

namespace ems {
namespace {

// A thread whose system default stack is smaller than this is raised to this size.
constexpr size_t kMinDefaultStack = 1048576;  // 1 MiB

// Each thread has its own copy, which stays null until _emsCurrentThread_SetName runs on that
// thread.
thread_local const char* current_thread_name = nullptr;

}  // namespace

size_t ChooseStackSize(size_t system_default, const char* env_value) {
  // A non-empty variable always wins over the default: "2097152" gives 2097152, while "-5", "0" or
  // "abc" (strtoll reads no digits) give 0, which keeps the system default.
  if (env_value != nullptr && env_value[0] != '\0') {
    long long v = std::strtoll(env_value, nullptr, 10);
    return v > 0 ? static_cast<size_t>(v) : 0;
  }
  // Without the variable, a 512 KiB default becomes 1 MiB; a default of 1 MiB or more gives 0 and
  // is kept.
  return system_default <= kMinDefaultStack - 1 ? kMinDefaultStack : 0;
}

ems_status _emsThread_Create(_emsThread** out, _emsThreadFunc fn, void* arg) {
  if (out == nullptr || fn == nullptr) return EMS_INVALID_ARG;
  auto* t = new (std::nothrow) _emsThread();
  if (t == nullptr) return EMS_NO_MEMORY;
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) {
    delete t;
    return EMS_NO_MEMORY;
  }
  pthread_attr_setscope(&attr, PTHREAD_SCOPE_SYSTEM);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_JOINABLE);
  size_t system_default = 0;
  // The size stays 0 if this call fails, and ChooseStackSize then raises 0 to 1 MiB.
  pthread_attr_getstacksize(&attr, &system_default);
  ems_status st = EMS_OK;
  size_t size = ChooseStackSize(system_default, std::getenv("EMS_THREAD_STACK_SIZE"));
  // If the size is rejected, for example because it is below the system minimum, creation stops
  // before pthread_create.
  if (size != 0 && pthread_attr_setstacksize(&attr, size) != 0) st = EMS_OS_ERROR;
  if (st == EMS_OK && pthread_create(&t->thread, &attr, fn, arg) != 0) st = EMS_OS_ERROR;
  // The attribute object is destroyed on both paths; on failure the wrapper is freed and *out is
  // left untouched.
  pthread_attr_destroy(&attr);
  if (st != EMS_OK) {
    delete t;
    return st;
  }
  *out = t;
  return EMS_OK;
}

ems_status _emsThread_Join(_emsThread* thread) {
  if (thread == nullptr) return EMS_INVALID_ARG;
  // Every pthread_join failure maps to EMS_INVALID_ARG, and the thread's exit value is discarded.
  return pthread_join(thread->thread, nullptr) == 0 ? EMS_OK : EMS_INVALID_ARG;
}

ems_status _emsThread_Detach(_emsThread* thread) {
  if (thread == nullptr) return EMS_INVALID_ARG;
  return pthread_detach(thread->thread) == 0 ? EMS_OK : EMS_INVALID_ARG;
}

// Only frees the wrapper; the OS thread is neither joined nor detached here.
void _emsThread_Destroy(_emsThread* thread) { delete thread; }

int _emsThread_IsCurrentThread(const _emsThread* thread) {
  return thread != nullptr && pthread_equal(thread->thread, pthread_self()) ? 1 : 0;
}

ems_status _emsThread_Once(pthread_once_t* control, void (*fn)()) {
  if (control == nullptr || fn == nullptr) return EMS_INVALID_ARG;
  return pthread_once(control, fn) == 0 ? EMS_OK : EMS_INVALID_ARG;
}

ems_status _emsThreadLocal_Create(_emsThreadLocal** out) {
  if (out == nullptr) return EMS_INVALID_ARG;
  auto* k = new (std::nothrow) _emsThreadLocal();
  if (k == nullptr) return EMS_NO_MEMORY;
  // No destructor is registered, so values still set when a thread exits are not freed through the
  // key.
  if (pthread_key_create(&k->key, nullptr) != 0) {
    delete k;
    return EMS_NO_MEMORY;
  }
  *out = k;
  return EMS_OK;
}

ems_status _emsThreadLocal_Set(_emsThreadLocal* key, void* value) {
  if (key == nullptr) return EMS_INVALID_ARG;
  return pthread_setspecific(key->key, value) == 0 ? EMS_OK : EMS_NO_MEMORY;
}

ems_status _emsThreadLocal_Get(_emsThreadLocal* key, void** out) {
  if (key == nullptr || out == nullptr) return EMS_INVALID_ARG;
  *out = pthread_getspecific(key->key);
  return EMS_OK;
}

void _emsThreadLocal_Destroy(_emsThreadLocal* key) {
  if (key == nullptr) return;
  pthread_key_delete(key->key);
  delete key;
}

// Only the pointer is stored, so the text must outlive its use as the name.
void _emsCurrentThread_SetName(const char* name) { current_thread_name = name; }

void _emsCurrentThread_GetName(const char** out) {
  if (out != nullptr) *out = current_thread_name;
}

}  // namespace ems
