// Messages of the EMS client: the message record with its header fields and typed properties, the
// text and map body types, and the field view handed to getters.
//
// A message handle is the address of the message record (not a registered id). Every operation
// checks it first and answers EMS_INVALID_MSG for a null handle or a record that is not a live
// message. A message is created writable by its creator, who owns one reference and gives it back
// with emsMsg_Destroy. A message built from received bytes is read-only (setters answer
// EMS_MSG_NOT_WRITEABLE until emsMsg_MakeWriteable) and decodes its properties and body on first
// access. Texts handed out by getters stay owned by the message and are valid while it lives and
// is not changed.
//
// Thread-safety: a message is used by one thread at a time; only its reference count is atomic.
// Failing calls record their text in the calling thread's error context (ems/error_context.h); an
// absent property or field (EMS_NOT_FOUND) is not recorded.
#ifndef EMS_MESSAGE_H_
#define EMS_MESSAGE_H_

#include "ems/destination.h"
#include "ems/status.h"
#include "ems/types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct emsMsgRecord* emsMsg;
typedef emsMsg emsTextMsg;
typedef emsMsg emsMapMsg;
typedef struct emsMsgEnumRecord* emsMsgEnum;

// Body types answered by emsMsg_GetBodyType.
typedef enum {
  EMS_MESSAGE = 1,
  EMS_BYTES_MESSAGE = 2,
  EMS_MAP_MESSAGE = 3,
  EMS_OBJECT_MESSAGE = 4,
  EMS_STREAM_MESSAGE = 5,
  EMS_TEXT_MESSAGE = 6,
} emsMsgType;

// Value types of the field view.
enum {
  EMS_NULL = 0,
  EMS_BOOL = 1,
  EMS_BYTE = 2,
  EMS_WCHAR = 3,
  EMS_SHORT = 4,
  EMS_INT = 5,
  EMS_LONG = 6,
  EMS_FLOAT = 7,
  EMS_DOUBLE = 8,
  EMS_UTF8 = 9,
  EMS_BYTES = 10,
  EMS_MAP_MSG = 11,
  EMS_STREAM_MSG = 12,
  EMS_SHORT_ARRAY = 20,
  EMS_INT_ARRAY = 21,
  EMS_LONG_ARRAY = 22,
  EMS_FLOAT_ARRAY = 23,
  EMS_DOUBLE_ARRAY = 24,
};

// A property, map field or stream element as handed to callers. Pointers stay owned by the message.
typedef struct {
  ems_byte type;  // EMS_NULL ... EMS_DOUBLE_ARRAY
  ems_int size;   // bytes of the value (text length + 1, byte count, element size of an array)
  ems_int count;  // elements of an array, else 1 (0 for null)
  union {
    ems_bool boolValue;
    ems_byte byteValue;
    ems_wchar wcharValue;
    ems_short shortValue;
    ems_int intValue;
    ems_long longValue;
    ems_float floatValue;
    ems_double doubleValue;
    const char* utf8Value;
    const void* bytesValue;
    emsMsg msgValue;
    const void* arrayValue;
  } data;
} emsMsgField;

// Creation and life.
ems_status emsMsg_Create(emsMsg* message);
// Builds a message from one complete received frame of `size` bytes (frame header included).
// EMS_EXCEPTION ("Corrupted message buffer") when the frame's announced length is 8 or less or
// exceeds `size`, or its sections are malformed.
ems_status emsMsg_CreateFromBytes(emsMsg* message, const void* bytes, ems_int size);
// A deep copy (serialised and read back).
ems_status emsMsg_CreateCopy(emsMsg message, emsMsg* copy);
// Drops one reference; the last frees the message.
ems_status emsMsg_Destroy(emsMsg message);
// Serialises the message into one frame in new bytes (malloc'd, the caller frees them).
ems_status emsMsg_GetAsBytes(emsMsg message, void** bytes, ems_int* size);

// Header fields.
ems_status emsMsg_SetDeliveryMode(emsMsg message, ems_int mode);
ems_status emsMsg_GetDeliveryMode(emsMsg message, ems_int* mode);
ems_status emsMsg_SetExpiration(emsMsg message, ems_long expiration);
ems_status emsMsg_GetExpiration(emsMsg message, ems_long* expiration);
ems_status emsMsg_SetPriority(emsMsg message, ems_int priority);
ems_status emsMsg_GetPriority(emsMsg message, ems_int* priority);
ems_status emsMsg_SetMessageID(emsMsg message, const char* id);
ems_status emsMsg_GetMessageID(emsMsg message, const char** id);
ems_status emsMsg_SetCorrelationID(emsMsg message, const char* id);
ems_status emsMsg_GetCorrelationID(emsMsg message, const char** id);
ems_status emsMsg_SetTimestamp(emsMsg message, ems_long timestamp);
ems_status emsMsg_GetTimestamp(emsMsg message, ems_long* timestamp);
ems_status emsMsg_SetType(emsMsg message, const char* type);
ems_status emsMsg_GetType(emsMsg message, const char** type);
ems_status emsMsg_GetRedelivered(emsMsg message, ems_bool* redelivered);
ems_status emsMsg_GetDeliveryTime(emsMsg message, ems_long* delivery_time);
// The reply-to destination by handle (EMS_INVALID_DESTINATION for an unknown handle; 0 clears).
ems_status emsMsg_SetReplyTo(emsMsg message, emsDestination destination);
// The destination's kind and name (owned by the message); EMS_NOT_FOUND when none is set.
ems_status emsMsg_GetDestinationName(emsMsg message, emsDestinationType* type, const char** name);
ems_status emsMsg_GetReplyToName(emsMsg message, emsDestinationType* type, const char** name);
ems_status emsMsg_GetBodyType(emsMsg message, emsMsgType* type);
// Decodes properties and body and makes both writable.
ems_status emsMsg_MakeWriteable(emsMsg message);

// Properties.
ems_status emsMsg_SetBooleanProperty(emsMsg message, const char* name, ems_bool value);
ems_status emsMsg_SetByteProperty(emsMsg message, const char* name, ems_byte value);
ems_status emsMsg_SetShortProperty(emsMsg message, const char* name, ems_short value);
ems_status emsMsg_SetIntProperty(emsMsg message, const char* name, ems_int value);
ems_status emsMsg_SetLongProperty(emsMsg message, const char* name, ems_long value);
ems_status emsMsg_SetStringProperty(emsMsg message, const char* name, const char* value);
ems_status emsMsg_GetBooleanProperty(emsMsg message, const char* name, ems_bool* value);
ems_status emsMsg_GetShortProperty(emsMsg message, const char* name, ems_short* value);
ems_status emsMsg_GetIntProperty(emsMsg message, const char* name, ems_int* value);
ems_status emsMsg_GetLongProperty(emsMsg message, const char* name, ems_long* value);
ems_status emsMsg_GetStringProperty(emsMsg message, const char* name, const char** value);
ems_status emsMsg_GetProperty(emsMsg message, const char* name, emsMsgField* field);
ems_status emsMsg_PropertyExists(emsMsg message, const char* name, ems_bool* exists);
ems_status emsMsg_GetPropertyNames(emsMsg message, emsMsgEnum* names);
// The next name (owned by the enumeration); EMS_NOT_FOUND after the last.
ems_status emsMsgEnum_GetNextName(emsMsgEnum names, const char** name);
ems_status emsMsgEnum_Destroy(emsMsgEnum names);

// Prints the message's one-line text form to standard output.
ems_status emsMsg_Print(emsMsg message);
// The same text form into `buffer` of `size` bytes; EMS_INSUFFICIENT_BUFFER when it does not fit
// (the buffer keeps what was written).
ems_status emsMsg_PrintToBuffer(emsMsg message, char* buffer, ems_int size);

// Text messages.
ems_status emsTextMsg_Create(emsTextMsg* message);
ems_status emsTextMsg_SetText(emsTextMsg message, const char* text);
ems_status emsTextMsg_GetText(emsTextMsg message, const char** text);

// Map messages.
ems_status emsMapMsg_Create(emsMapMsg* message);
ems_status emsMapMsg_SetString(emsMapMsg message, const char* name, const char* value);
ems_status emsMapMsg_SetBoolean(emsMapMsg message, const char* name, ems_bool value);
ems_status emsMapMsg_GetString(emsMapMsg message, const char* name, const char** value);
ems_status emsMapMsg_GetInt(emsMapMsg message, const char* name, ems_int* value);
ems_status emsMapMsg_GetField(emsMapMsg message, const char* name, emsMsgField* field);
ems_status emsMapMsg_GetMapNames(emsMapMsg message, emsMsgEnum* names);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // EMS_MESSAGE_H_
