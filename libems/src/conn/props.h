// Fields of control requests and replies, which travel as message properties.
//
// Setters put a typed property on a request (which the caller owns); getters read one from a reply
// and accept any integral form for the integral ones, so a server that widens a short still reads.
// Thread-safety: one message, one thread.
#ifndef EMS_CONN_PROPS_H_
#define EMS_CONN_PROPS_H_

#include <cstdint>
#include <string>

#include "ems/status.h"

struct emsMsgRecord;

namespace ems {

ems_status ReqSetBool(emsMsgRecord* m, const char* name, bool v);
ems_status ReqSetByte(emsMsgRecord* m, const char* name, int8_t v);
ems_status ReqSetShort(emsMsgRecord* m, const char* name, int16_t v);
ems_status ReqSetInt(emsMsgRecord* m, const char* name, int32_t v);
ems_status ReqSetLong(emsMsgRecord* m, const char* name, int64_t v);
ems_status ReqSetString(emsMsgRecord* m, const char* name, const char* v);
ems_status ReqSetBytes(emsMsgRecord* m, const char* name, const void* bytes, int32_t size);

// EMS_NOT_FOUND when absent; EMS_CONVERSION_FAILED for a value of another kind.
ems_status ReplyGetLong(emsMsgRecord* m, const char* name, int64_t* v);
ems_status ReplyGetBool(emsMsgRecord* m, const char* name, bool* v);
ems_status ReplyGetString(emsMsgRecord* m, const char* name, std::string* v);
ems_status ReplyGetBytes(emsMsgRecord* m, const char* name, std::string* v);

// What an error reply says: its frame type and its "err" and "desc" fields.
void ReplyErrorFields(emsMsgRecord* reply, int32_t* frame_type, bool* has_err, int32_t* err, bool* has_desc,
                      std::string* desc);

// The status and text that a reply (or its absence) stands for. A type-10 reply gives EMS_OK.
ems_status ReplyToStatus(emsMsgRecord* reply, std::string* text);

// The outcome of a request whose send gave `sent` and whose reply is `reply` (null when none came):
// a failed send, or the reply's status with its text, recorded under `function`.
ems_status RequestOutcome(ems_status sent, emsMsgRecord* reply, const char* function);

}  // namespace ems

#endif  // EMS_CONN_PROPS_H_
