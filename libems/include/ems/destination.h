// Destinations of the EMS client: where a message goes, a queue or a topic on the server.
//
// A destination is a handle (ems/types.h) to a reference-counted record holding its kind and name.
// The creator owns one reference and gives it back with emsDestination_Destroy; every message,
// producer or consumer that uses the destination holds a reference of its own, so the record lives
// until the last of them lets go. Names are any non-empty text; on the wire a name is limited to a
// subject of 255 bytes with parts (separated by '.') shorter than 128 bytes, which is checked when a
// message carrying it is written.
//
// Thread-safety: every function may be called from any thread; records are immutable after
// creation.
#ifndef EMS_DESTINATION_H_
#define EMS_DESTINATION_H_

#include "ems/status.h"
#include "ems/types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
  EMS_UNKNOWN = 0,
  EMS_QUEUE = 1,
  EMS_TOPIC = 2,
  EMS_DEST_UNDEFINED = 256,
} emsDestinationType;

// Creates a destination of `type` (EMS_QUEUE or EMS_TOPIC) named `name` (copied).
// EMS_INVALID_DESTINATION for a null `destination`; EMS_INVALID_ARG for another type or a null or
// empty name; EMS_NO_MEMORY.
ems_status emsDestination_Create(emsDestination* destination, emsDestinationType type, const char* name);

// Drops the creator's reference: the handle no longer resolves, while holders keep the record.
// EMS_INVALID_DESTINATION for an unknown handle.
ems_status emsDestination_Destroy(emsDestination destination);

// The destination's kind. EMS_INVALID_DESTINATION for an unknown handle or a null `type`.
ems_status emsDestination_GetType(emsDestination destination, emsDestinationType* type);

// Temporary destinations (created by a session for the life of its connection).
// EMS_INVALID_ARG for a null out-parameter (or a buffer length <= 0); EMS_INVALID_DESTINATION for a
// handle that is not a temporary destination.
ems_status emsTempDestination_getRefCount(emsDestination destination, ems_short* count);
ems_status emsTempDestination_getSessionID(emsDestination destination, ems_long* session_id);
ems_status emsTempDestination_GetType(emsDestination destination, emsDestinationType* type);
// Copies the name into `buffer` (cut to the buffer, always terminated).
ems_status emsTempDestination_GetName(emsDestination destination, char* buffer, ems_int length);
// Deletes a temporary destination on the server and drops its handle. EMS_INVALID_DESTINATION for
// an unknown handle or one that is not temporary; EMS_ILLEGAL_STATE while consumers use it.
ems_status emsTempDestination_delete(emsDestination destination);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // EMS_DESTINATION_H_
