// The frame every exported operation on a registered handle runs in.
//
//   1. empty the calling thread's error record;
//   2. look the handle up, checking its kind; on failure record `lookup_text` under the
//      operation's name and return EMS_INVALID_ARG (whatever the lookup reported);
//   3. run the work with the object's own lock held for the whole call;
//   4. release the object (unlock, drop the lookup's reference);
//   5. on failure add the operation's name to the stack trace and return the status.
//
// Usage: return RunOnHandle<_emsSession>("emsSession_Close", handle, kObjSession,
//                                        [&](_emsSession& s) { return s.Close(); });
#ifndef EMS_CORE_FRAME_H_
#define EMS_CORE_FRAME_H_

#include "core/error.h"
#include "core/object_id.h"

namespace ems {

inline constexpr const char* kInvalidArgumentText = "Invalid Argument.";

template <class T, class Work>
ems_status RunOnHandle(const char* function, uint32_t handle, uint32_t type, Work&& work,
                       const char* lookup_text = kInvalidArgumentText) {
  _emsLocalErrorStorage_Clear();
  T* obj = nullptr;
  if (GetObject(handle, type, &obj, /*lock_on_return=*/true, /*remove_on_return=*/false) != EMS_OK) {
    _emsLocalErrorString_Write(function, "%s", lookup_text);
    return EMS_INVALID_ARG;
  }
  ems_status st = work(*obj);
  _emsObjectId_ReleaseEx(obj, /*is_locked=*/true);
  if (st != EMS_OK) _emsLocalErrorString_Write(function, nullptr);
  return st;
}

}  // namespace ems

#endif  // EMS_CORE_FRAME_H_
