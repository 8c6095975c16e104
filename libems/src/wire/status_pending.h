// Status codes used by the codec until the client's status header is available in this tree.
#ifndef EMS_WIRE_STATUS_PENDING_H_
#define EMS_WIRE_STATUS_PENDING_H_

#if __has_include("ems/status.h")
#include "ems/status.h"
#else
#include <stdint.h>
typedef int32_t ems_status;
enum {
  EMS_OK = 0,
  EMS_ILLEGAL_STATE = 1,
  EMS_INVALID_DESTINATION = 3,
  EMS_EXCEPTION = 5,
  EMS_MSG_EOF = 7,
  EMS_MSG_NOT_WRITEABLE = 10,
  EMS_NO_MEMORY = 19,
  EMS_INVALID_ARG = 20,
  EMS_NOT_PERMITTED = 27,
  EMS_INVALID_TYPE = 31,
  EMS_NOT_FOUND = 35,
  EMS_CONVERSION_FAILED = 38,
  EMS_INVALID_MSG = 42,
  EMS_INVALID_FIELD = 43,
  EMS_CORRUPT_MSG = 45,
  EMS_INSUFFICIENT_BUFFER = 70,
  EMS_EOF = 71,
  EMS_IO_FAILED = 74,
};
#endif

#endif  // EMS_WIRE_STATUS_PENDING_H_
