// Error contexts: the per-thread record of the last failure.
//
// A failing operation records a text and the names of the functions it failed in, innermost first,
// in the calling OS thread's error context; every exported operation empties the record when it
// starts. A caller reads the record back on the same thread, after the failing call and before its
// next call into the client. Each OS thread has at most one error context; the texts of one thread
// never reach another.
//
// Ownership: a context is created on a thread's first emsErrorContext_Create and released with
// emsErrorContext_Close. The texts returned stay owned by the context.
#ifndef EMS_ERROR_CONTEXT_H_
#define EMS_ERROR_CONTEXT_H_

#include "ems/status.h"
#include "ems/types.h"

#ifdef __cplusplus
extern "C" {
#endif

// Returns the calling thread's error context, creating it on the thread's first call (the library is
// initialised first). A thread that has one gets the same handle again, with one more reference.
// EMS_INVALID_ARG for a null out-parameter, EMS_NO_MEMORY when out of memory.
ems_status emsErrorContext_Create(emsErrorContext* errorContext);

// Give the calling thread's last error text / stack trace (one function name per line). Valid until
// the thread's next call into the client. `errorContext` is the thread's own handle or 0.
// EMS_INVALID_ARG for a null out-parameter; EMS_NOT_INITIALIZED (text null) when the thread has no
// context; EMS_INVALID_ARG with the text "Invalid emsErrorContext" for any other handle.
ems_status emsErrorContext_GetLastErrorString(emsErrorContext errorContext, const char** string);
ems_status emsErrorContext_GetLastErrorStackTrace(emsErrorContext errorContext, const char** string);

// Drops the caller's reference; the context is freed with its last one. EMS_INVALID_ARG for 0 or a
// handle that is not an error context.
ems_status emsErrorContext_Close(emsErrorContext errorContext);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // EMS_ERROR_CONTEXT_H_
