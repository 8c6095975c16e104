// The message printer: the one-line text form of a message used by message tracing and
// emsMsg_Print. Pieces are written to `file`, or, when `file` is null, into the buffer at `*cursor`
// with `*remaining` bytes of room; each piece states the room it needs and printing stops with
// EMS_INSUFFICIENT_BUFFER when it does not fit (the buffer keeps what was written, NUL-terminated).
// A null or dead message prints "{NULL}" and answers EMS_INVALID_MSG.
//
// Thread-safety: as the message; the caller serialises output (the trace lock).
#ifndef EMS_MSG_PRINT_H_
#define EMS_MSG_PRINT_H_

#include <cstdio>

#include "msg/msg.h"

namespace ems {

ems_status _emsMsg_PrintEx(FILE* file, char** cursor, int* remaining, emsMsgRecord* m);
// The name of a control frame type, or null for a type without one.
const char* _emsMsg_frameTypeName(int32_t type);

}  // namespace ems

#endif  // EMS_MSG_PRINT_H_
