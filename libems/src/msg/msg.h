// The message record and the internal operations on it: creation, the frame writer and reader,
// lazy decoding of received properties and bodies, and the body dispatch.
//
// A record serves data messages (frame types 1 to 6) and control requests and replies (7 and
// above, whose fields travel as properties). A received record keeps its own copies of the frame's
// header-and-properties part (`wireHeaders`) and of its body section (`wireBody`); decoded texts
// and byte arrays point into them while wire references are on, counted so that a copy is freed
// once nothing points into it and its section is decoded.
//
// Ownership: reference-counted (atomic); the creator owns the first reference. Destinations,
// session and consumer are held with one reference each. Thread-safety: one thread at a time.
#ifndef EMS_MSG_MSG_H_
#define EMS_MSG_MSG_H_

#include <atomic>
#include <cstdint>
#include <vector>

#include "core/object_id.h"
#include "dest/destination.h"
#include "ems/message.h"
#include "msg/pof.h"
#include "wire/stream.h"

namespace ems {

inline constexpr int32_t kMsgFingerprint = 0x12345;

// Frame types.
enum : int32_t {
  kFrameBytesMsg = 1,
  kFrameStreamMsg = 2,
  kFrameTextMsg = 3,
  kFrameObjectMsg = 4,
  kFrameMapMsg = 5,
  kFrameDataMsg = 6,
  kFrameConfirm = 9,
  kFrameResponseOk = 10,
  kFrameResponseErr = 11,
};

// Section bytes of a message frame.
enum : uint8_t {
  kSectionHeader = 22,
  kSectionProperties = 23,
  kSectionBody = 24,
  kSectionConsumers = 25,
  kSectionSequence = 26,
};

// Tagged header fields.
enum : uint8_t {
  kFieldTimestamp = 50,
  kFieldReplyTo = 52,
  kFieldType = 53,
  kFieldMessageId = 54,
  kFieldCorrelationId = 55,
  kFieldCompressed = 61,
  kFieldProducerId = 62,
  kFieldFlags = 63,
  kFieldDeliveryCount = 64,
  kFieldEncoding = 65,
  kFieldDeliveryTime = 73,
};

// Which header texts point into `wireHeaders`.
inline constexpr uint8_t kWireMessageId = 1;
inline constexpr uint8_t kWireCorrelationId = 2;
inline constexpr uint8_t kWireType = 4;
inline constexpr uint8_t kWireEncoding = 8;

// What the frame writer needs from the session a message belongs to. The session sets it when it
// sends or delivers a message (_emsMsg_setSession).
struct _emsMsgSessionInfo {
  int64_t id = 0;
  bool jms20DeliveryCount = false;  // the session asks for the JMS 2.0 delivery count
  int32_t protocolVersion = 0;      // the server's; above 1 allows compressed bodies
};

}  // namespace ems

struct emsMsgRecord {
  int32_t fingerprint = ems::kMsgFingerprint;  // first field: 0 in the memory of a destroyed record
  int32_t type = ems::kFrameDataMsg;
  int32_t responseID = 0;
  int64_t sequenceID = 0;
  int32_t cmid = 0;
  ems::_emsObjectIdRec* consumer = nullptr;  // one reference held
  ems::_emsObjectIdRec* session = nullptr;   // one reference held
  ems::_emsMsgSessionInfo sessionInfo;
  int64_t sessid = 0;
  int64_t prodid = 0;

  uint8_t* wireHeaders = nullptr;
  uint32_t wireHeadersSize = 0;
  uint8_t* wireBody = nullptr;  // the body section's 32-bit length, then the body
  uint32_t wireBodySize = 0;
  // The one allocation that holds both copies as the reader made them: wireHeaders at its start,
  // wireBody behind it while wireBodyInBlock. It goes once neither copy is in use.
  uint8_t* wireBlock = nullptr;
  bool wireBodyInBlock = false;
  bool propsLifted = true;
  uint32_t propsOffset = 0;  // of the properties' 32-bit length inside wireHeaders
  bool bodyLifted = true;
  uint32_t bodyOffset = 0;

  int32_t totalSize = 0;
  int32_t headersSize = 0;
  int32_t propsSize = 0;
  int32_t bodySize = 0;

  char* JMSMessageID = nullptr;
  int64_t JMSTimestamp = 0;
  char* JMSCorrelationID = nullptr;
  ems::_emsDestination* JMSDestination = nullptr;
  ems::_emsDestination* JMSReplyTo = nullptr;
  int32_t JMSDeliveryMode = EMS_PERSISTENT;
  bool JMSRedelivered = false;
  char* JMSType = nullptr;
  int64_t JMSExpiration = 0;
  int32_t JMSPriority = 4;
  int64_t JMSDeliveryTime = 0;

  bool compressed = false;
  bool userSetdeliveryTime = false;
  int32_t deliveryCount = 0;
  char* encoding = nullptr;

  ems::_emsMsgPOFMap* props = nullptr;  // null, or propsStore once the message has a property map
  bool propsReadOnly = false;
  bool readState = false;

  // Body, by frame type.
  char* text = nullptr;  // text: owned unless textWired
  bool textWired = false;
  ems::_emsMsgPOFMap* mapFields = nullptr;           // map: null, or fieldsStore once made
  std::vector<ems::_emsMsgPOF*>* streamElements = nullptr;  // stream
  int32_t streamPosition = 0;
  ems::_emsStream* bytesBody = nullptr;  // bytes
  uint8_t* objectBytes = nullptr;        // object: owned unless objectWired
  int32_t objectBytesLength = 0;
  bool objectWired = false;

  uint8_t linkType = 0;  // the link that delivered it: 0 the server, 1 the multicast daemon

  int32_t bodyRefWireCount = 0;
  int32_t propsRefWireCount = 0;
  uint8_t headersWireFlags = 0;

  // The two maps live inside the record, so that a message's maps cost no allocation of their own.
  ems::_emsMsgPOFMap propsStore;
  ems::_emsMsgPOFMap fieldsStore;

  std::atomic<int32_t> refs{1};
};

namespace ems {

// The property map / the map body's fields, made (empty) on first use.
inline _emsMsgPOFMap* _emsMsg_makeProps(emsMsgRecord* m) {
  if (m->props == nullptr) m->props = &m->propsStore;
  return m->props;
}
inline _emsMsgPOFMap* _emsMsg_makeFields(emsMsgRecord* m) {
  if (m->mapFields == nullptr) m->mapFields = &m->fieldsStore;
  return m->mapFields;
}
// Destroys every record of the map and forgets it.
inline void _emsMsg_dropProps(emsMsgRecord* m) {
  if (m->props != nullptr) m->props->Clear();
  m->props = nullptr;
}
inline void _emsMsg_dropFields(emsMsgRecord* m) {
  if (m->mapFields != nullptr) m->mapFields->Clear();
  m->mapFields = nullptr;
}

// True for a live message record.
inline bool _emsMsg_isValid(const emsMsgRecord* m) { return m != nullptr && m->fingerprint == kMsgFingerprint; }

// Opens the library once and applies its message switches (wire references, tracing).
ems_status _emsMsg_libraryInit();

ems_status _emsMsg_createEx(emsMsgRecord** out);
// Also initialises the body of types 1 to 5.
ems_status _emsMsg_createWithType(emsMsgRecord** out, int32_t type);
// A control request of `type` with its response id.
ems_status _emsMsg_createWithTypeRidPriority(emsMsgRecord** out, int32_t type, int32_t response_id, int32_t priority);
void _emsMsg_retain(emsMsgRecord* m);
void _emsMsg_release(emsMsgRecord* m);

// Links (each retains the new object and releases the old).
void _emsMsg_setDestination(emsMsgRecord* m, _emsDestination* d);
void _emsMsg_setReplyTo(emsMsgRecord* m, _emsDestination* d);
void _emsMsg_setSession(emsMsgRecord* m, _emsObjectIdRec* session, const _emsMsgSessionInfo& info);
void _emsMsg_setConsumer(emsMsgRecord* m, _emsObjectIdRec* consumer);
// The library's default character-set name for header field 65 (null: none). Not owned.
void _emsMsg_setDefaultEncoding(const char* encoding);
const char* _emsMsg_defaultEncoding();

// Writing: the frame is written from the stream's start; the frame's length is the cursor
// afterwards (also `totalSize`). Without a stream, new bytes are handed out (malloc'd).
ems_status _emsMsg_write(emsMsgRecord* m, _emsStream* s, uint8_t** out_bytes);
ems_status _emsMsg_getAsBytes(emsMsgRecord* m, uint8_t** bytes, int32_t* size);

// Reading one complete frame of `size` bytes.
ems_status _emsMsg_CreateFromBytes(emsMsgRecord** out, const uint8_t* bytes, uint32_t size);

// Let a wire copy go (freeing it, or the shared block once neither copy uses it).
void _emsMsg_freeWireHeaders(emsMsgRecord* m);
void _emsMsg_freeWireBody(emsMsgRecord* m);

// Lazy decoding and the wire-copy check.
ems_status _emsMsg_liftProperties(emsMsgRecord* m);
ems_status _emsMsg_liftBody(emsMsgRecord* m);
void _emsMsg_checkCache(emsMsgRecord* m);

// Properties: puts a named record (taking it over); EMS_MSG_NOT_WRITEABLE for read-only properties.
ems_status _emsMsg_setProperty(emsMsgRecord* m, _emsMsgPOF* pof);
ems_status _emsMsg_setBytesProperty(emsMsgRecord* m, const char* name, const void* bytes, int32_t size, bool copy);
ems_status _emsMsg_getBytesProperty(emsMsgRecord* m, const char* name, const void** bytes, int32_t* size);
ems_status _emsMsg_clearProperties(emsMsgRecord* m);
// The property record or null (decoding the properties first).
ems_status _emsMsg_findProperty(emsMsgRecord* m, const char* name, _emsMsgPOF** out);

// Body dispatch (body.cc).
ems_status _emsMsg_initBody(emsMsgRecord* m);
void _emsMsg_destroyBody(emsMsgRecord* m);
ems_status _emsMsg_writeBody(emsMsgRecord* m, _emsStream* s, bool compress, bool* compressed);
// Reads from a stream positioned at the body section's 32-bit length.
ems_status _emsMsg_readBody(emsMsgRecord* m, _emsStream* s, bool compressed, int depth);
ems_status _hasBody(emsMsgRecord* m, bool* has);
int64_t _getBodyWireSize(emsMsgRecord* m);
ems_status _emsBytesMsg_setBodyWriteable(emsMsgRecord* m);
ems_status _emsStreamMsg_setBodyWriteable(emsMsgRecord* m);
// Puts a field into a map message / appends an element to a stream message (taking it over).
ems_status _emsMapMsg_setField(emsMsgRecord* m, _emsMsgPOF* pof);
ems_status _emsStreamMsg_addElement(emsMsgRecord* m, _emsMsgPOF* pof);
// Raw bytes of a bytes message (appended) and of an object message (replaced).
ems_status _emsBytesMsg_writeBytes(emsMsgRecord* m, const void* bytes, int32_t size);
ems_status _emsObjectMsg_setBytes(emsMsgRecord* m, const void* bytes, int32_t size);

// Typed values (value_codec.cc). `depth` counts the nesting of map and stream values.
ems_status _emsStream_writeObject(_emsStream* s, const _emsMsgPOF* pof);
// Reads one typed value into `pof` (its name untouched). `*wired` is set when any part of the
// value points into the stream's bytes.
ems_status _emsStream_readObject(_emsStream* s, _emsMsgPOF* pof, int depth, bool* wired);
// Reads one named value (a property or map field: name, then typed value) into a new `*out`,
// which the caller owns. A missing name is EMS_EXCEPTION; on failure nothing is left behind.
ems_status _emsStream_readNamedObject(_emsStream* s, int depth, _emsMsgPOF** out);
ems_status _emsStream_skipObject(_emsStream* s);
int64_t _emsMsgPOF_getWireSize(const _emsMsgPOF* pof, bool with_name);

// Enumerations of names.
emsMsgEnum _emsMsgEnum_create(const _emsMsgPOFMap* map);

}  // namespace ems

#endif  // EMS_MSG_MSG_H_
