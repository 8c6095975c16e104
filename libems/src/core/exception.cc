/*
 * Turns a failed request's reply into a status and text. No reply means the connection was
 * terminated, and any frame other than the error response is an invalid reply. Otherwise the
 * reply's err code is used with its desc text, or with a fixed text for a set of known codes. It
 * always returns EMS_OK once both out pointers are given, and the text points at a literal or into
 * the reply.
 */
#include "core/exception.h"

namespace ems {

ems_status _ems_buildException(const ErrorReplyView* reply, const char** text, ems_status* status) {
  if (text == nullptr || status == nullptr) return EMS_INVALID_ARG;
  if (reply == nullptr || !reply->present) {
    *status = EMS_EXCEPTION;
    *text = "Connection has been terminated by the server";
    return EMS_OK;
  }
  if (reply->frameType != kFrameResponseErr) {
    *status = EMS_EXCEPTION;
    *text = "Invalid server response.";
    return EMS_OK;
  }
  *status = reply->hasErr ? reply->err : EMS_EXCEPTION;
  if (reply->hasDesc) {
    // An empty or null desc replaces the status too; for example, err 3 with desc "" gives
    // EMS_EXCEPTION and "Operation failed".
    if (reply->desc != nullptr && reply->desc[0] != '\0') {
      *text = reply->desc;
    } else {
      *status = EMS_EXCEPTION;
      *text = "Operation failed";
    }
    return EMS_OK;
  }
  // The table is consulted only without a desc; for example, err 3 gives status 3 and "Invalid
  // destination."
  switch (*status) {
    case 1: *text = "Illegal state."; break;
    case 2: *text = "Invalid or duplicate client id."; break;
    case 3: *text = "Invalid destination."; break;
    case 19: *text = "Server is out of memory"; break;
    case 21: *text = "Server connection/hosts limit exceeded"; break;
    case 27: *text = "Not permitted."; break;
    case 52: *text = "Destination memory limit exceeded"; break;
    case 53: *text = "Server memory limit exceeded"; break;
    case 107: *text = "Transaction rolled back due to commit failure or after the fault-tolerant switch"; break;
    // Any unlisted code is reported as EMS_EXCEPTION with the generic text.
    default:
      *status = EMS_EXCEPTION;
      *text = "Operation failed";
      break;
  }
  return EMS_OK;
}

}  // namespace ems
