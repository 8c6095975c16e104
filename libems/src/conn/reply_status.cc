/*
 * Turns a control reply into a status and a text, and records a failed request's text under the
 * calling function's name. RequestOutcome is the entry used after each request.
 */
#include "conn/props.h"
#include "core/error.h"
#include "core/exception.h"

namespace ems {

ems_status ReplyToStatus(emsMsgRecord* reply, std::string* text) {
  ErrorReplyView view;
  view.present = reply != nullptr;
  std::string desc;
  if (reply != nullptr) {
    int32_t type = 0;
    ReplyErrorFields(reply, &type, &view.hasErr, &view.err, &view.hasDesc, &desc);
    if (type == kFrameResponseOk) return EMS_OK;
    view.frameType = static_cast<uint8_t>(type);
    view.desc = view.hasDesc ? desc.c_str() : nullptr;
  }
  const char* t = nullptr;
  ems_status status = EMS_EXCEPTION;
  if (_ems_buildException(&view, &t, &status) != EMS_OK) {
    *text = "Error building exception";
    return EMS_EXCEPTION;
  }
  *text = t != nullptr ? t : emsStatus_GetText(status);
  // A builder that yields EMS_OK for a non-OK reply still gives EMS_EXCEPTION, so only a
  // kFrameResponseOk reply means success.
  return status == EMS_OK ? EMS_EXCEPTION : status;
}

ems_status RequestOutcome(ems_status sent, emsMsgRecord* reply, const char* function) {
  if (sent != EMS_OK) {
    _emsLocalErrorString_Write(function, nullptr);
    // A failed send is returned unchanged, and the reply is never read.
    return sent;
  }
  std::string text;
  ems_status st = ReplyToStatus(reply, &text);
  if (st != EMS_OK) _emsLocalErrorString_Write(function, "%s", text.c_str());
  return st;
}

}  // namespace ems
