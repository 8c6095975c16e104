// Turning a failed request's reply into a status and a text.
//
// The reply is described by the few values this needs, which the message layer reads out of the
// reply message: whether there was a reply at all, its frame type, and its "err" (int) and "desc"
// (string) properties. Thread-safety: pure function.
#ifndef EMS_CORE_EXCEPTION_H_
#define EMS_CORE_EXCEPTION_H_

#include <cstdint>

#include "ems/status.h"

namespace ems {

inline constexpr uint8_t kFrameResponseOk = 10;   // _RESPONSE_OK_
inline constexpr uint8_t kFrameResponseErr = 11;  // _RESPONSE_ERR_

struct ErrorReplyView {
  bool present = false;         // false: the connection went away
  uint8_t frameType = 0;
  bool hasErr = false;
  int32_t err = 0;
  bool hasDesc = false;
  const char* desc = nullptr;   // owned by the reply
};

// Sets `*status` and `*text` (a constant text, or the reply's own "desc"). EMS_INVALID_ARG for a
// null text or status pointer, else EMS_OK.
ems_status _ems_buildException(const ErrorReplyView* reply, const char** text, ems_status* status);

}  // namespace ems

#endif  // EMS_CORE_EXCEPTION_H_
