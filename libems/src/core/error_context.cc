// The exported error-context operations and the per-thread slot.
#include "ems/error_context.h"

#include <new>

#include "core/error.h"
#include "core/error_context_slot.h"
#include "core/library.h"

namespace ems {

// The function-local thread_local gives each thread its own slot, starting at 0; callers store
// into it through the returned reference.
uint32_t& ThreadErrorContextSlot() {
  thread_local uint32_t slot = 0;
  return slot;
}

namespace {

const char kInvalidContext[] = "Invalid emsErrorContext";

enum class Which { kText, kTrace };

// Only the calling thread's own context can be read, named either by 0 or by its id; any other id
// gets the fixed text and EMS_INVALID_ARG.
ems_status GetLast(emsErrorContext handle, const char** out, Which which) {
  if (out == nullptr) return EMS_INVALID_ARG;
  uint32_t own = ThreadErrorContextSlot();
  _emsErrorContext* ctx = nullptr;
  if (own == 0 || GetObject(own, kObjErrorContext, &ctx, false, false) != EMS_OK) {
    *out = nullptr;
    // A thread with no live context gets a null text and EMS_NOT_INITIALIZED.
    return EMS_NOT_INITIALIZED;
  }
  ems_status st = EMS_OK;
  if (handle == 0 || handle == own) {
    // The context stays alive while registered; the text is the thread's own.
    *out = which == Which::kText ? ctx->errorString : ctx->stackTrace;
  } else {
    *out = kInvalidContext;
    st = EMS_INVALID_ARG;
  }
  // The lookup's reference is dropped on both the success and the mismatch path.
  _emsObjectId_ReleaseEx(ctx, false);
  return st;
}

}  // namespace
}  // namespace ems

using namespace ems;

extern "C" ems_status emsErrorContext_Create(emsErrorContext* errorContext) {
  // The library is initialised before the argument is checked.
  ems_status st = _ems_Allocate();
  if (st != EMS_OK) return st;
  if (errorContext == nullptr) return EMS_INVALID_ARG;
  uint32_t& slot = ThreadErrorContextSlot();
  if (slot != 0) {
    _emsErrorContext* existing = nullptr;
    // The lookup's reference becomes the caller's new reference.
    if (GetObject(slot, kObjErrorContext, &existing, false, false) == EMS_OK) {
      *errorContext = slot;
      return EMS_OK;
    }
    // A slot whose context no longer resolves is cleared, and a new context is made below.
    slot = 0;
  }
  auto* ctx = new (std::nothrow) _emsErrorContext();
  if (ctx == nullptr) return EMS_NO_MEMORY;
  uint32_t id = 0;
  st = _emsObjectId_Set(ctx, &id);
  if (st != EMS_OK) {
    ctx->Free();
    return st;
  }
  // The slot is set only after registration succeeded.
  slot = id;
  *errorContext = id;
  return EMS_OK;
}

extern "C" ems_status emsErrorContext_GetLastErrorString(emsErrorContext errorContext,
                                                         const char** string) {
  return GetLast(errorContext, string, Which::kText);
}

extern "C" ems_status emsErrorContext_GetLastErrorStackTrace(emsErrorContext errorContext,
                                                             const char** string) {
  return GetLast(errorContext, string, Which::kTrace);
}

extern "C" ems_status emsErrorContext_Close(emsErrorContext errorContext) {
  if (errorContext == 0) return EMS_INVALID_ARG;
  _emsErrorContext* ctx = nullptr;
  // Zero, unknown and wrong-kind ids all give EMS_INVALID_ARG.
  if (GetObject(errorContext, kObjErrorContext, &ctx, false, false) != EMS_OK) return EMS_INVALID_ARG;
  // Two references go: the lookup's and the caller's. With the last one the context is freed.
  bool last = ctx->refs.load() <= 2;
  _emsObjectId_ReleaseEx(ctx, false);
  _emsObjectId_ReleaseEx(ctx, false);
  uint32_t& slot = ThreadErrorContextSlot();
  // The slot is cleared only when the last reference went and the context is this thread's own;
  // otherwise Create later finds the stale id and clears it.
  if (last && slot == errorContext) slot = 0;
  return EMS_OK;
}
