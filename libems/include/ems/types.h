// Basic types and handle types of the EMS client's flat API.
//
// Handles of connection factories, connections, sessions, producers, consumers, requestors,
// destinations and error contexts are small integer ids, looked up in per-kind registries that check
// the kind: a handle of one kind passed where another is expected is refused. 0 is never a valid
// handle. Handles are owned by the caller that created them and released with the kind's close or
// destroy operation.
//
// Thread-safety: plain data; safe from any thread.
#ifndef EMS_TYPES_H_
#define EMS_TYPES_H_

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t ems_bool;
typedef int8_t ems_byte;
typedef int16_t ems_short;
typedef uint16_t ems_wchar;
typedef int32_t ems_int;
typedef int64_t ems_long;
typedef float ems_float;
typedef double ems_double;

enum { EMS_FALSE = 0, EMS_TRUE = 1 };

typedef uint32_t emsConnectionFactory;
typedef uint32_t emsConnection;
typedef uint32_t emsSession;
typedef uint32_t emsMsgProducer;
typedef uint32_t emsMsgConsumer;
typedef uint32_t emsMsgRequestor;
typedef uint32_t emsDestination;
typedef uint32_t emsTopic;
typedef uint32_t emsQueue;
typedef uint32_t emsTemporaryTopic;
typedef uint32_t emsTemporaryQueue;
typedef uint32_t emsErrorContext;

// Delivery modes of a producer.
enum {
  EMS_NON_PERSISTENT = 1,
  EMS_PERSISTENT = 2,
  EMS_RELIABLE = 22,
};

// Acknowledge modes of a session.
enum {
  EMS_AUTO_ACKNOWLEDGE = 1,
  EMS_CLIENT_ACKNOWLEDGE = 2,
  EMS_DUPS_OK_ACKNOWLEDGE = 3,
  EMS_NO_ACKNOWLEDGE = 22,
  EMS_EXPLICIT_CLIENT_ACKNOWLEDGE = 23,
  EMS_EXPLICIT_CLIENT_DUPS_OK_ACKNOWLEDGE = 24,
};

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // EMS_TYPES_H_
