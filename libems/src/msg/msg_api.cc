// The exported operations on messages: creation, header fields, properties, text and map bodies,
// and name enumerations.
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/library.h"
#include "msg/msg.h"

// Holds a copy of every name taken when the enumeration is made, so later changes to the message
// do not affect it. `next` is the index of the name the next emsMsgEnum_GetNextName call returns.
// The returned pointers point into these strings and stay valid until emsMsgEnum_Destroy.
struct emsMsgEnumRecord {
  std::vector<std::string> names;
  size_t next = 0;
};

namespace ems {

namespace {

constexpr const char* kNameText = "Name can not be null or an empty string";
constexpr const char* kValueText = "The 'value' parameter is a memory address location and cannot be NULL";

// Clears the error storage, rejects an invalid handle with EMS_INVALID_MSG, then runs `work`. For
// any result other than EMS_OK or EMS_NOT_FOUND it calls _emsLocalErrorString_Write with the
// function name and no format, after any text `work` already wrote. A missing entry therefore
// returns EMS_NOT_FOUND without adding an error entry.
template <class Work>
ems_status RunOnMsg(const char* function, emsMsg m, Work&& work) {
  _emsLocalErrorStorage_Clear();
  if (!_emsMsg_isValid(m)) {
    _emsLocalErrorString_Write(function, "%s", emsStatus_GetText(EMS_INVALID_MSG));
    return EMS_INVALID_MSG;
  }
  ems_status st = work(m);
  if (st != EMS_OK && st != EMS_NOT_FOUND) _emsLocalErrorString_Write(function, nullptr);
  return st;
}

// Runs `work` on a message of frame type `type` only.
template <class Work>
ems_status RunOnKind(const char* function, emsMsg m, int32_t type, Work&& work) {
  _emsLocalErrorStorage_Clear();
  // A valid message of another frame type is refused here with the same status as a bad handle,
  // but with its own text.
  if (!_emsMsg_isValid(m) || m->type != type) {
    _emsLocalErrorString_Write(function, "Incorrect message type");
    return EMS_INVALID_MSG;
  }
  ems_status st = work(m);
  if (st != EMS_OK && st != EMS_NOT_FOUND) _emsLocalErrorString_Write(function, nullptr);
  return st;
}

// Rejects both null and empty names. GetField tests only for null, so an empty name reaches its
// map lookup.
bool BadName(const char* name) { return name == nullptr || name[0] == '\0'; }

ems_status NameError(const char* function) {
  _emsLocalErrorString_Write(function, "%s", kNameText);
  return EMS_INVALID_ARG;
}

ems_status ValueError(const char* function) {
  _emsLocalErrorString_Write(function, "%s", kValueText);
  return EMS_INVALID_ARG;
}

// Builds a named record with `set` and puts it among the properties.
template <class Set>
ems_status SetProperty(const char* function, emsMsg m, const char* name, Set&& set) {
  // The steps run in a fixed order: check the name, decode any received properties, check the
  // read-only flag, then build the record. Decoding comes first so that the new record is merged
  // with the received properties and not later overwritten by them. If naming or `set` fails, the
  // record is destroyed here because nothing owns it yet. Once it is handed to
  // _emsMsg_setProperty, this function does not destroy it.
  return RunOnMsg(function, m, [&](emsMsgRecord* msg) -> ems_status {
    if (BadName(name)) return NameError(function);
    ems_status st = _emsMsg_liftProperties(msg);
    if (st != EMS_OK) return st;
    if (msg->propsReadOnly) return EMS_MSG_NOT_WRITEABLE;
    _emsMsgPOF* p = _emsMsgPOF_create();
    if (p == nullptr) return EMS_NO_MEMORY;
    st = _emsMsgPOF_setName(p, name);
    if (st == EMS_OK) st = set(p);
    if (st != EMS_OK) {
      _emsMsgPOF_destroy(p);
      return st;
    }
    return _emsMsg_setProperty(msg, p);
  });
}

// Finds the named property and hands it to `get`.
template <class Get>
ems_status GetProperty(const char* function, emsMsg m, const char* name, const void* out, Get&& get) {
  // `out` is only tested for null here; the `get` lambda writes through it. The lookup decodes
  // received properties on first use. A missing name returns EMS_NOT_FOUND before `get` runs, so
  // `get` never sees a null record.
  return RunOnMsg(function, m, [&](emsMsgRecord* msg) -> ems_status {
    if (BadName(name)) return NameError(function);
    if (out == nullptr) return ValueError(function);
    _emsMsgPOF* p = nullptr;
    ems_status st = _emsMsg_findProperty(msg, name, &p);
    if (st != EMS_OK) return st;
    return get(p);
  });
}

template <class Set>
ems_status SetField(const char* function, emsMsg m, const char* name, Set&& set) {
  // Only map messages pass RunOnKind. The body is decoded before the write so that received fields
  // are kept. A received message stays in readState until emsMsg_MakeWriteable clears it. The
  // store call is inside the status chain, so the record is destroyed on any failure, including a
  // failed _emsMapMsg_setField.
  return RunOnKind(function, m, kFrameMapMsg, [&](emsMsgRecord* msg) -> ems_status {
    if (BadName(name)) return NameError(function);
    ems_status st = _emsMsg_liftBody(msg);
    if (st != EMS_OK) return st;
    if (msg->readState) return EMS_MSG_NOT_WRITEABLE;
    _emsMsgPOF* p = _emsMsgPOF_create();
    if (p == nullptr) return EMS_NO_MEMORY;
    st = _emsMsgPOF_setName(p, name);
    if (st == EMS_OK) st = set(p);
    if (st == EMS_OK) st = _emsMapMsg_setField(msg, p);
    if (st != EMS_OK) _emsMsgPOF_destroy(p);
    return st;
  });
}

template <class Get>
ems_status GetField(const char* function, emsMsg m, const char* name, const void* out, Get&& get) {
  return RunOnKind(function, m, kFrameMapMsg, [&](emsMsgRecord* msg) -> ems_status {
    // Only null is rejected here, so an empty name goes on to the lookup.
    if (name == nullptr) return NameError(function);
    if (out == nullptr) return ValueError(function);
    ems_status st = _emsMsg_liftBody(msg);
    if (st != EMS_OK) return st;
    // `mapFields` is null when the body holds no fields; that case reads as EMS_NOT_FOUND, the
    // same as an unknown name.
    _emsMsgPOF* p = msg->mapFields == nullptr ? nullptr : msg->mapFields->Get(name);
    if (p == nullptr) return EMS_NOT_FOUND;
    return get(p);
  });
}

// The new text is copied before the old one is touched, so an allocation failure leaves the field
// unchanged. A field whose `wire_flag` bit is set holds text that points into the received frame
// block. Such text is not freed here; only its flag is cleared. A null `text` clears the field to
// null.
ems_status ReplaceText(char** field, uint8_t wire_flag, emsMsgRecord* m, const char* text) {
  char* copy = nullptr;
  if (text != nullptr) {
    copy = strdup(text);
    if (copy == nullptr) return EMS_NO_MEMORY;
  }
  if (!(m->headersWireFlags & wire_flag)) std::free(*field);
  m->headersWireFlags &= static_cast<uint8_t>(~wire_flag);
  *field = copy;
  _emsMsg_checkCache(m);
  return EMS_OK;
}

ems_status DestinationName(const _emsDestination* d, emsDestinationType* type, const char** name) {
  // The output pointers are checked before the destination. A message without a destination
  // therefore gives EMS_INVALID_ARG when an output is null, and EMS_NOT_FOUND otherwise.
  if (type == nullptr || name == nullptr) return EMS_INVALID_ARG;
  if (d == nullptr) return EMS_NOT_FOUND;
  *type = static_cast<emsDestinationType>(d->destType);
  *name = d->address;
  return EMS_OK;
}

}  // namespace

// A null map gives an empty enumeration, on which the first emsMsgEnum_GetNextName call returns
// EMS_NOT_FOUND. Returns null only when the record cannot be allocated; callers turn that into
// EMS_NO_MEMORY.
emsMsgEnum _emsMsgEnum_create(const _emsMsgPOFMap* map) {
  auto* e = new (std::nothrow) emsMsgEnumRecord;
  if (e == nullptr) return nullptr;
  if (map != nullptr) {
    e->names.reserve(map->size());
    for (const auto* p : map->items()) e->names.emplace_back(p->name);
  }
  return e;
}

ems_status _emsMsg_findProperty(emsMsgRecord* m, const char* name, _emsMsgPOF** out) {
  ems_status st = _emsMsg_liftProperties(m);
  if (st != EMS_OK) return st;
  *out = m->props == nullptr ? nullptr : m->props->Get(name);
  return *out == nullptr ? EMS_NOT_FOUND : EMS_OK;
}

// Decodes received properties before storing, so a later decode cannot replace this record. When
// Put returns true, `propsRefWireCount` is lowered by one, the same adjustment
// _emsMsg_liftProperties makes, and the cache is rechecked.
ems_status _emsMsg_setProperty(emsMsgRecord* m, _emsMsgPOF* pof) {
  ems_status st = _emsMsg_liftProperties(m);
  if (st != EMS_OK) return st;
  if (m->propsReadOnly) return EMS_MSG_NOT_WRITEABLE;
  // This repeats the name check done in SetProperty, because this function is also reachable with
  // a record built elsewhere, such as the delivery-count record.
  if (pof == nullptr || pof->name == nullptr || pof->name[0] == '\0') return EMS_INVALID_ARG;
  if (_emsMsg_makeProps(m)->Put(pof)) {
    --m->propsRefWireCount;
    _emsMsg_checkCache(m);
  }
  return EMS_OK;
}

ems_status _emsMsg_setBytesProperty(emsMsgRecord* m, const char* name, const void* bytes, int32_t size, bool copy) {
  // `copy` is passed through unchanged to _emsMsgPOF_setBytes together with the data and its size.
  return SetProperty("_emsMsg_setBytesProperty", m, name,
                     [&](_emsMsgPOF* p) { return _emsMsgPOF_setBytes(p, bytes, size, copy); });
}

ems_status _emsMsg_getBytesProperty(emsMsgRecord* m, const char* name, const void** bytes, int32_t* size) {
  return GetProperty("_emsMsg_getBytesProperty", m, name, bytes, [&](_emsMsgPOF* p) {
    // `size` is checked only after the lookup succeeds. For example, a missing name with a null
    // `size` returns EMS_NOT_FOUND, not EMS_INVALID_ARG.
    return size == nullptr ? ValueError("_emsMsg_getBytesProperty")
                           : _emsMsgPOF_getBytes(p, "_emsMsg_getBytesProperty", bytes, size);
  });
}

ems_status _emsMsg_clearProperties(emsMsgRecord* m) {
  // Unlike the exported calls, this neither clears nor writes the error storage, and a bad handle
  // gives EMS_INVALID_ARG.
  if (!_emsMsg_isValid(m)) return EMS_INVALID_ARG;
  if (m->props != nullptr) m->props->Clear();
  // Marking the properties as decoded means any received properties that were never decoded are
  // dropped rather than decoded later. Clearing the read-only flag lets setters work right away.
  m->propsLifted = true;
  m->propsRefWireCount = 0;
  m->propsReadOnly = false;
  _emsMsg_checkCache(m);
  return EMS_OK;
}

}  // namespace ems

using namespace ems;  // NOLINT: the exported C functions below implement the flat API over ems::

extern "C" {

// Makes a kFrameDataMsg record, which emsMsg_GetBodyType reports as EMS_MESSAGE.
ems_status emsMsg_Create(emsMsg* message) {
  _emsLocalErrorStorage_Clear();
  if (message == nullptr) {
    _emsLocalErrorString_Write("emsMsg_Create", "%s", emsStatus_GetText(EMS_INVALID_ARG));
    return EMS_INVALID_ARG;
  }
  ems_status st = _emsMsg_createWithType(message, kFrameDataMsg);
  if (st != EMS_OK) _emsLocalErrorString_Write("emsMsg_Create", "%s", emsStatus_GetText(st));
  return st;
}

ems_status emsMsg_CreateFromBytes(emsMsg* message, const void* bytes, ems_int size) {
  _emsLocalErrorStorage_Clear();
  if (message == nullptr) {
    _emsLocalErrorString_Write("emsMsg_CreateFromBytes", "%s", emsStatus_GetText(EMS_INVALID_ARG));
    return EMS_INVALID_ARG;
  }
  *message = nullptr;
  // A negative size becomes 0. That is below the minimum frame size, so _emsMsg_CreateFromBytes
  // rejects it as a corrupted buffer.
  if (size < 0) size = 0;
  ems_status st = _emsMsg_CreateFromBytes(message, static_cast<const uint8_t*>(bytes), static_cast<uint32_t>(size));
  if (st != EMS_OK) _emsLocalErrorString_Write("emsMsg_CreateFromBytes", nullptr);
  return st;
}

ems_status emsMsg_CreateCopy(emsMsg message, emsMsg* copy) {
  // Copies by serialising the message and parsing the bytes again, so the copy comes back marked
  // as a received message. Its properties are read-only, and typed bodies are in readState until
  // emsMsg_MakeWriteable. Parsing copies what it keeps into the new record, so the serialised
  // buffer can be freed right after.
  return RunOnMsg("emsMsg_CreateCopy", message, [&](emsMsgRecord* m) -> ems_status {
    if (copy == nullptr) return EMS_INVALID_ARG;
    uint8_t* bytes = nullptr;
    int32_t size = 0;
    ems_status st = _emsMsg_getAsBytes(m, &bytes, &size);
    if (st != EMS_OK) return st;
    st = _emsMsg_CreateFromBytes(copy, bytes, static_cast<uint32_t>(size));
    std::free(bytes);
    return st;
  });
}

ems_status emsMsg_Destroy(emsMsg message) {
  // Does not clear the error storage and writes no error text.
  if (!_emsMsg_isValid(message)) return EMS_INVALID_MSG;
  _emsMsg_release(message);
  return EMS_OK;
}

ems_status emsMsg_GetAsBytes(emsMsg message, void** bytes, ems_int* size) {
  return RunOnMsg("emsMsg_GetAsBytes", message, [&](emsMsgRecord* m) -> ems_status {
    if (bytes == nullptr || size == nullptr) return EMS_INVALID_ARG;
    uint8_t* out = nullptr;
    // `size` is passed straight through, but `*bytes` is set only on success. The buffer goes to
    // the caller; emsMsg_CreateCopy frees the same kind of buffer with std::free.
    ems_status st = _emsMsg_getAsBytes(m, &out, size);
    if (st == EMS_OK) *bytes = out;
    return st;
  });
}

ems_status emsMsg_SetDeliveryMode(emsMsg message, ems_int mode) {
  return RunOnMsg("emsMsg_SetDeliveryMode", message, [&](emsMsgRecord* m) -> ems_status {
    // Which modes are accepted is decided by _ems_checkDeliveryMode. Nothing is stored when it
    // refuses.
    if (!_ems_checkDeliveryMode(mode)) {
      _emsLocalErrorString_Write("emsMsg_SetDeliveryMode", "Invalid delivery mode");
      return EMS_INVALID_ARG;
    }
    m->JMSDeliveryMode = mode;
    return EMS_OK;
  });
}

ems_status emsMsg_GetDeliveryMode(emsMsg message, ems_int* mode) {
  return RunOnMsg("emsMsg_GetDeliveryMode", message, [&](emsMsgRecord* m) -> ems_status {
    if (mode == nullptr) return EMS_INVALID_ARG;
    *mode = m->JMSDeliveryMode;
    return EMS_OK;
  });
}

ems_status emsMsg_SetExpiration(emsMsg message, ems_long expiration) {
  return RunOnMsg("emsMsg_SetExpiration", message, [&](emsMsgRecord* m) {
    // Any value is stored; there is no range check.
    m->JMSExpiration = expiration;
    return EMS_OK;
  });
}

ems_status emsMsg_GetExpiration(emsMsg message, ems_long* expiration) {
  return RunOnMsg("emsMsg_GetExpiration", message, [&](emsMsgRecord* m) -> ems_status {
    if (expiration == nullptr) return EMS_INVALID_ARG;
    *expiration = m->JMSExpiration;
    return EMS_OK;
  });
}

ems_status emsMsg_SetPriority(emsMsg message, ems_int priority) {
  return RunOnMsg("emsMsg_SetPriority", message, [&](emsMsgRecord* m) -> ems_status {
    // Accepts 0 through 9 inclusive; for example, 10 or -1 returns EMS_INVALID_ARG and leaves the
    // old priority.
    if (priority < 0 || priority > 9) {
      _emsLocalErrorString_Write("emsMsg_SetPriority", "Priority out of range");
      return EMS_INVALID_ARG;
    }
    m->JMSPriority = priority;
    return EMS_OK;
  });
}

ems_status emsMsg_GetPriority(emsMsg message, ems_int* priority) {
  return RunOnMsg("emsMsg_GetPriority", message, [&](emsMsgRecord* m) -> ems_status {
    if (priority == nullptr) return EMS_INVALID_ARG;
    *priority = m->JMSPriority;
    return EMS_OK;
  });
}

ems_status emsMsg_SetMessageID(emsMsg message, const char* id) {
  // A null `id` clears the field; otherwise the text is copied.
  return RunOnMsg("emsMsg_SetMessageID", message,
                  [&](emsMsgRecord* m) { return ReplaceText(&m->JMSMessageID, kWireMessageId, m, id); });
}

ems_status emsMsg_GetMessageID(emsMsg message, const char** id) {
  return RunOnMsg("emsMsg_GetMessageID", message, [&](emsMsgRecord* m) -> ems_status {
    if (id == nullptr) return EMS_INVALID_ARG;
    *id = m->JMSMessageID;
    return EMS_OK;
  });
}

ems_status emsMsg_SetCorrelationID(emsMsg message, const char* id) {
  return RunOnMsg("emsMsg_SetCorrelationID", message,
                  [&](emsMsgRecord* m) { return ReplaceText(&m->JMSCorrelationID, kWireCorrelationId, m, id); });
}

ems_status emsMsg_GetCorrelationID(emsMsg message, const char** id) {
  return RunOnMsg("emsMsg_GetCorrelationID", message, [&](emsMsgRecord* m) -> ems_status {
    if (id == nullptr) return EMS_INVALID_ARG;
    *id = m->JMSCorrelationID;
    return EMS_OK;
  });
}

ems_status emsMsg_SetTimestamp(emsMsg message, ems_long timestamp) {
  return RunOnMsg("emsMsg_SetTimestamp", message, [&](emsMsgRecord* m) {
    m->JMSTimestamp = timestamp;
    return EMS_OK;
  });
}

ems_status emsMsg_GetTimestamp(emsMsg message, ems_long* timestamp) {
  return RunOnMsg("emsMsg_GetTimestamp", message, [&](emsMsgRecord* m) -> ems_status {
    if (timestamp == nullptr) return EMS_INVALID_ARG;
    *timestamp = m->JMSTimestamp;
    return EMS_OK;
  });
}

ems_status emsMsg_SetType(emsMsg message, const char* type) {
  return RunOnMsg("emsMsg_SetType", message, [&](emsMsgRecord* m) { return ReplaceText(&m->JMSType, kWireType, m, type); });
}

ems_status emsMsg_GetType(emsMsg message, const char** type) {
  return RunOnMsg("emsMsg_GetType", message, [&](emsMsgRecord* m) -> ems_status {
    if (type == nullptr) return EMS_INVALID_ARG;
    *type = m->JMSType;
    return EMS_OK;
  });
}

ems_status emsMsg_GetRedelivered(emsMsg message, ems_bool* redelivered) {
  return RunOnMsg("emsMsg_GetRedelivered", message, [&](emsMsgRecord* m) -> ems_status {
    if (redelivered == nullptr) return EMS_INVALID_ARG;
    *redelivered = m->JMSRedelivered ? EMS_TRUE : EMS_FALSE;
    return EMS_OK;
  });
}

ems_status emsMsg_GetDeliveryTime(emsMsg message, ems_long* delivery_time) {
  return RunOnMsg("emsMsg_GetDeliveryTime", message, [&](emsMsgRecord* m) -> ems_status {
    if (delivery_time == nullptr) return EMS_INVALID_ARG;
    *delivery_time = m->JMSDeliveryTime;
    return EMS_OK;
  });
}

ems_status emsMsg_SetReplyTo(emsMsg message, emsDestination destination) {
  return RunOnMsg("emsMsg_SetReplyTo", message, [&](emsMsgRecord* m) -> ems_status {
    // A zero handle clears the reply-to destination.
    if (destination == 0) {
      _emsMsg_setReplyTo(m, nullptr);
      return EMS_OK;
    }
    _emsDestination* d = nullptr;
    // A handle that does not resolve to a destination object gives EMS_INVALID_DESTINATION.
    if (GetObject(destination, kObjDestination, &d, false, false) != EMS_OK) return EMS_INVALID_DESTINATION;
    _emsMsg_setReplyTo(m, d);
    // The reference obtained by GetObject is released once the destination has been passed to
    // _emsMsg_setReplyTo.
    _emsDestination_Release(d);
    return EMS_OK;
  });
}

ems_status emsMsg_GetDestinationName(emsMsg message, emsDestinationType* type, const char** name) {
  return RunOnMsg("emsMsg_GetDestinationName", message,
                  [&](emsMsgRecord* m) { return DestinationName(m->JMSDestination, type, name); });
}

ems_status emsMsg_GetReplyToName(emsMsg message, emsDestinationType* type, const char** name) {
  return RunOnMsg("emsMsg_GetReplyToName", message,
                  [&](emsMsgRecord* m) { return DestinationName(m->JMSReplyTo, type, name); });
}

ems_status emsMsg_GetBodyType(emsMsg message, emsMsgType* type) {
  return RunOnMsg("emsMsg_GetBodyType", message, [&](emsMsgRecord* m) -> ems_status {
    if (type == nullptr) return EMS_INVALID_ARG;
    switch (m->type) {
      case kFrameDataMsg: *type = EMS_MESSAGE; return EMS_OK;
      case kFrameBytesMsg: *type = EMS_BYTES_MESSAGE; return EMS_OK;
      case kFrameMapMsg: *type = EMS_MAP_MESSAGE; return EMS_OK;
      case kFrameObjectMsg: *type = EMS_OBJECT_MESSAGE; return EMS_OK;
      case kFrameStreamMsg: *type = EMS_STREAM_MESSAGE; return EMS_OK;
      case kFrameTextMsg: *type = EMS_TEXT_MESSAGE; return EMS_OK;
      // Any other frame type gives EMS_INVALID_MSG, which RunOnMsg records as an error.
      default: return EMS_INVALID_MSG;
    }
  });
}

ems_status emsMsg_MakeWriteable(emsMsg message) {
  return RunOnMsg("emsMsg_MakeWriteable", message, [&](emsMsgRecord* m) -> ems_status {
    // Properties and body are decoded before the flags change, so received content is kept and
    // becomes editable. If either decode fails, nothing is changed.
    ems_status st = _emsMsg_liftProperties(m);
    if (st == EMS_OK) st = _emsMsg_liftBody(m);
    if (st != EMS_OK) return st;
    m->propsReadOnly = false;
    // Bytes and stream bodies need their own reset. `readState` is cleared even when that reset
    // fails, and its status is returned.
    if (m->type == kFrameBytesMsg) st = _emsBytesMsg_setBodyWriteable(m);
    else if (m->type == kFrameStreamMsg) st = _emsStreamMsg_setBodyWriteable(m);
    m->readState = false;
    _emsMsg_checkCache(m);
    return st;
  });
}

ems_status emsMsg_SetBooleanProperty(emsMsg message, const char* name, ems_bool value) {
  return SetProperty("emsMsg_SetBooleanProperty", message, name, [&](_emsMsgPOF* p) {
    // Any nonzero `value` is stored as true.
    _emsMsgPOF_setScalar(p, kTagBoolean, value != 0);
    return EMS_OK;
  });
}

ems_status emsMsg_SetByteProperty(emsMsg message, const char* name, ems_byte value) {
  return SetProperty("emsMsg_SetByteProperty", message, name, [&](_emsMsgPOF* p) {
    _emsMsgPOF_setScalar(p, kTagByte, value);
    return EMS_OK;
  });
}

ems_status emsMsg_SetShortProperty(emsMsg message, const char* name, ems_short value) {
  return SetProperty("emsMsg_SetShortProperty", message, name, [&](_emsMsgPOF* p) {
    _emsMsgPOF_setScalar(p, kTagShort, value);
    return EMS_OK;
  });
}

ems_status emsMsg_SetIntProperty(emsMsg message, const char* name, ems_int value) {
  return SetProperty("emsMsg_SetIntProperty", message, name, [&](_emsMsgPOF* p) {
    _emsMsgPOF_setScalar(p, kTagInt, value);
    return EMS_OK;
  });
}

ems_status emsMsg_SetLongProperty(emsMsg message, const char* name, ems_long value) {
  return SetProperty("emsMsg_SetLongProperty", message, name, [&](_emsMsgPOF* p) {
    _emsMsgPOF_setScalar(p, kTagLong, value);
    return EMS_OK;
  });
}

ems_status emsMsg_SetStringProperty(emsMsg message, const char* name, const char* value) {
  return SetProperty("emsMsg_SetStringProperty", message, name, [&](_emsMsgPOF* p) {
    ems_status st = _emsMsgPOF_setString(p, value);
    // The copy failure gets a detailed text here. RunOnMsg then adds its own entry for the same
    // status.
    if (st != EMS_OK) {
      _emsLocalErrorString_Write("emsMsg_SetStringProperty", "Unable to copy the value for the property %s, reason: %s",
                                 name, emsStatus_GetText(st));
    }
    return st;
  });
}

ems_status emsMsg_GetBooleanProperty(emsMsg message, const char* name, ems_bool* value) {
  // Type checking and any conversion of the stored value are left to _emsMsgPOF_getBoolean, which
  // gets the function name for its error text.
  return GetProperty("emsMsg_GetBooleanProperty", message, name, value,
                     [&](_emsMsgPOF* p) { return _emsMsgPOF_getBoolean(p, "emsMsg_GetBooleanProperty", value); });
}

ems_status emsMsg_GetShortProperty(emsMsg message, const char* name, ems_short* value) {
  return GetProperty("emsMsg_GetShortProperty", message, name, value,
                     [&](_emsMsgPOF* p) { return _emsMsgPOF_getShort(p, "emsMsg_GetShortProperty", value); });
}

ems_status emsMsg_GetIntProperty(emsMsg message, const char* name, ems_int* value) {
  return GetProperty("emsMsg_GetIntProperty", message, name, value,
                     [&](_emsMsgPOF* p) { return _emsMsgPOF_getInt(p, "emsMsg_GetIntProperty", value); });
}

ems_status emsMsg_GetLongProperty(emsMsg message, const char* name, ems_long* value) {
  return GetProperty("emsMsg_GetLongProperty", message, name, value,
                     [&](_emsMsgPOF* p) { return _emsMsgPOF_getLong(p, "emsMsg_GetLongProperty", value); });
}

ems_status emsMsg_GetStringProperty(emsMsg message, const char* name, const char** value) {
  return GetProperty("emsMsg_GetStringProperty", message, name, value,
                     [&](_emsMsgPOF* p) { return _emsMsgPOF_getString(p, "emsMsg_GetStringProperty", value); });
}

ems_status emsMsg_GetProperty(emsMsg message, const char* name, emsMsgField* field) {
  // Fills the caller's emsMsgField from the record through _emsMsgPOF_toField.
  return GetProperty("emsMsg_GetProperty", message, name, field,
                     [&](_emsMsgPOF* p) { return _emsMsgPOF_toField(p, field); });
}

ems_status emsMsg_PropertyExists(emsMsg message, const char* name, ems_bool* exists) {
  return RunOnMsg("emsMsg_PropertyExists", message, [&](emsMsgRecord* m) -> ems_status {
    // The name is checked before `exists`, so a call with both invalid reports the name.
    if (BadName(name)) return NameError("emsMsg_PropertyExists");
    if (exists == nullptr) return ValueError("emsMsg_PropertyExists");
    _emsMsgPOF* p = nullptr;
    ems_status st = _emsMsg_findProperty(m, name, &p);
    // A miss is a normal answer here: it becomes EMS_OK with EMS_FALSE. Only decode failures are
    // passed on.
    if (st != EMS_OK && st != EMS_NOT_FOUND) return st;
    *exists = p != nullptr ? EMS_TRUE : EMS_FALSE;
    return EMS_OK;
  });
}

ems_status emsMsg_GetPropertyNames(emsMsg message, emsMsgEnum* names) {
  return RunOnMsg("emsMsg_GetPropertyNames", message, [&](emsMsgRecord* m) -> ems_status {
    if (names == nullptr) return ValueError("emsMsg_GetPropertyNames");
    ems_status st = _emsMsg_liftProperties(m);
    if (st != EMS_OK) return st;
    *names = _emsMsgEnum_create(m->props);
    return *names == nullptr ? EMS_NO_MEMORY : EMS_OK;
  });
}

ems_status emsMsgEnum_GetNextName(emsMsgEnum names, const char** name) {
  if (names == nullptr || name == nullptr) return EMS_INVALID_ARG;
  // Once every name has been returned, each further call gives EMS_NOT_FOUND; there is no way to
  // rewind.
  if (names->next >= names->names.size()) return EMS_NOT_FOUND;
  *name = names->names[names->next++].c_str();
  return EMS_OK;
}

ems_status emsMsgEnum_Destroy(emsMsgEnum names) {
  // A null enumeration is accepted, since deleting null does nothing.
  delete names;
  return EMS_OK;
}

ems_status emsTextMsg_Create(emsTextMsg* message) {
  _emsLocalErrorStorage_Clear();
  if (message == nullptr) {
    _emsLocalErrorString_Write("emsTextMsg_Create", "%s", emsStatus_GetText(EMS_INVALID_ARG));
    return EMS_INVALID_ARG;
  }
  ems_status st = _emsMsg_createWithType(message, kFrameTextMsg);
  if (st != EMS_OK) _emsLocalErrorString_Write("emsTextMsg_Create", "%s", emsStatus_GetText(st));
  return st;
}

ems_status emsTextMsg_SetText(emsTextMsg message, const char* text) {
  return RunOnKind("emsTextMsg_SetText", message, kFrameTextMsg, [&](emsMsgRecord* m) -> ems_status {
    // A received text message must be made writeable first.
    if (m->readState) return EMS_MSG_NOT_WRITEABLE;
    char* copy = nullptr;
    // The text is copied before the old body is destroyed, so an allocation failure keeps the old
    // text. A null `text` leaves a null body.
    if (text != nullptr && (copy = strdup(text)) == nullptr) return EMS_NO_MEMORY;
    _emsMsg_destroyBody(m);
    // The new text replaces any received body copy.
    _emsMsg_freeWireBody(m);
    // Marking the body as decoded stops a later GetText from decoding the old received body over
    // the new text.
    m->bodyLifted = true;
    m->text = copy;
    return EMS_OK;
  });
}

ems_status emsTextMsg_GetText(emsTextMsg message, const char** text) {
  return RunOnKind("emsTextMsg_GetText", message, kFrameTextMsg, [&](emsMsgRecord* m) -> ems_status {
    if (text == nullptr) return ValueError("emsTextMsg_GetText");
    // A received body is decoded on first access; after that `text` is read directly.
    ems_status st = _emsMsg_liftBody(m);
    if (st != EMS_OK) return st;
    *text = m->text;
    return EMS_OK;
  });
}

ems_status emsMapMsg_Create(emsMapMsg* message) {
  _emsLocalErrorStorage_Clear();
  if (message == nullptr) {
    _emsLocalErrorString_Write("emsMapMsg_Create", "%s", emsStatus_GetText(EMS_INVALID_ARG));
    return EMS_INVALID_ARG;
  }
  ems_status st = _emsMsg_createWithType(message, kFrameMapMsg);
  if (st != EMS_OK) _emsLocalErrorString_Write("emsMapMsg_Create", "%s", emsStatus_GetText(st));
  return st;
}

ems_status emsMapMsg_SetString(emsMapMsg message, const char* name, const char* value) {
  return SetField("emsMapMsg_SetString", message, name, [&](_emsMsgPOF* p) {
    ems_status st = _emsMsgPOF_setString(p, value);
    if (st != EMS_OK) {
      // The copy failure gets a detailed text naming the field. RunOnKind then adds its own entry
      // for the same status.
      _emsLocalErrorString_Write("emsMapMsg_SetString", "Unable to copy the value for the field %s, reason: %s", name,
                                 emsStatus_GetText(st));
    }
    return st;
  });
}

ems_status emsMapMsg_SetBoolean(emsMapMsg message, const char* name, ems_bool value) {
  return SetField("emsMapMsg_SetBoolean", message, name, [&](_emsMsgPOF* p) {
    // Any nonzero `value` is stored as true.
    _emsMsgPOF_setScalar(p, kTagBoolean, value != 0);
    return EMS_OK;
  });
}

ems_status emsMapMsg_GetString(emsMapMsg message, const char* name, const char** value) {
  // A missing field returns EMS_NOT_FOUND; a type mismatch is reported by _emsMsgPOF_getString.
  return GetField("emsMapMsg_GetString", message, name, value,
                  [&](_emsMsgPOF* p) { return _emsMsgPOF_getString(p, "emsMapMsg_GetString", value); });
}

ems_status emsMapMsg_GetInt(emsMapMsg message, const char* name, ems_int* value) {
  return GetField("emsMapMsg_GetInt", message, name, value,
                  [&](_emsMsgPOF* p) { return _emsMsgPOF_getInt(p, "emsMapMsg_GetInt", value); });
}

ems_status emsMapMsg_GetField(emsMapMsg message, const char* name, emsMsgField* field) {
  return GetField("emsMapMsg_GetField", message, name, field, [&](_emsMsgPOF* p) { return _emsMsgPOF_toField(p, field); });
}

ems_status emsMapMsg_GetMapNames(emsMapMsg message, emsMsgEnum* names) {
  return RunOnKind("emsMapMsg_GetMapNames", message, kFrameMapMsg, [&](emsMsgRecord* m) -> ems_status {
    if (names == nullptr) return ValueError("emsMapMsg_GetMapNames");
    // The body is decoded first so that received fields are listed. A body with no fields gives an
    // empty enumeration.
    ems_status st = _emsMsg_liftBody(m);
    if (st != EMS_OK) return st;
    *names = _emsMsgEnum_create(m->mapFields);
    return *names == nullptr ? EMS_NO_MEMORY : EMS_OK;
  });
}

}  // extern "C"
