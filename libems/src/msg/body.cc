// Message bodies: the dispatch on the frame type, and the plain and compressed wire forms of the
// five body kinds (bytes, stream, text, object, map).
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/error.h"
#include "msg/msg.h"
#include "wire/byte_order.h"
#include "wire/compress.h"

namespace ems {

namespace {

// Gives the text logged when a body does not fit its section or runs out inside it. Any type other
// than 1 to 4 gets the map text, so callers check IsBodyType first.
const char* CorruptText(int32_t type) {
  switch (type) {
    case kFrameBytesMsg: return "Corrupted emsBytesMsg body";
    case kFrameStreamMsg: return "Corrupted emsStreamMsg body";
    case kFrameTextMsg: return "Corrupted emsTextMsg body";
    case kFrameObjectMsg: return "Corrupted emsObjectMsg body";
    default: return "Corrupted emsMapMsg body";
  }
}

// Gives the per-kind source name under which read failures are logged. Types other than 1 to 4
// fall to the map name.
const char* ReadName(int32_t type) {
  switch (type) {
    case kFrameBytesMsg: return "_emsBytesMsg_readBody";
    case kFrameStreamMsg: return "_emsStreamMsg_readBody";
    case kFrameTextMsg: return "_emsTextMsg_readBody";
    case kFrameObjectMsg: return "_emsObjectMsg_readBody";
    default: return "_emsMapMsg_readBody";
  }
}

// Gives the per-kind source name under which write failures are logged. It uses the same fallback
// as ReadName.
const char* WriteName(int32_t type) {
  switch (type) {
    case kFrameBytesMsg: return "_emsBytesMsg_writeBody";
    case kFrameStreamMsg: return "_emsStreamMsg_writeBody";
    case kFrameTextMsg: return "_emsTextMsg_writeBody";
    case kFrameObjectMsg: return "_emsObjectMsg_writeBody";
    default: return "_emsMapMsg_writeBody";
  }
}

// True only for frame types 1 to 5. Data messages (6) and control frames have no body to dispatch
// here.
bool IsBodyType(int32_t type) { return type >= kFrameBytesMsg && type <= kFrameMapMsg; }

// After a read, the body's data runs to buflen. While writing, the cursor marks how much has been
// appended, because _emsBytesMsg_setBodyWriteable moves pos to the end of the existing data.
int32_t BytesLength(const emsMsgRecord* m) {
  if (m->bytesBody == nullptr) return 0;
  return m->readState ? m->bytesBody->buflen : static_cast<int32_t>(m->bytesBody->pos);
}

const uint8_t* BytesData(const emsMsgRecord* m) { return m->bytesBody == nullptr ? nullptr : m->bytesBody->buffer->data; }

// Destroys each element record but keeps the vector itself, so a read can refill it. Only
// _emsMsg_destroyBody deletes the vector.
void DestroyElements(emsMsgRecord* m) {
  if (m->streamElements == nullptr) return;
  for (auto* e : *m->streamElements) _emsMsgPOF_destroy(e);
  m->streamElements->clear();
}

// The plain form of text, map and stream bodies.
ems_status WritePlain(emsMsgRecord* m, _emsStream* s) {
  // A text body is one string. A map body is each field's name followed by its typed value. A
  // stream body is the typed values in order. Null containers write nothing and succeed.
  switch (m->type) {
    case kFrameTextMsg:
      return m->text == nullptr ? EMS_OK : _emsStream_writeString(s, m->text, std::strlen(m->text));
    case kFrameMapMsg:
      if (m->mapFields == nullptr) return EMS_OK;
      for (const auto* f : m->mapFields->items()) {
        ems_status st = _emsStream_writeString(s, f->name, static_cast<size_t>(f->nameLen - 1));
        if (st == EMS_OK) st = _emsStream_writeObject(s, f);
        if (st != EMS_OK) return st;
      }
      return EMS_OK;
    case kFrameStreamMsg:
      if (m->streamElements == nullptr) return EMS_OK;
      for (const auto* e : *m->streamElements) {
        ems_status st = _emsStream_writeObject(s, e);
        if (st != EMS_OK) return st;
      }
      return EMS_OK;
    default:
      // Bytes and object bodies have no plain form here; WriteBodyInner writes them as raw byte
      // arrays.
      return EMS_ILLEGAL_STATE;
  }
}

ems_status WriteBodyInner(emsMsgRecord* m, _emsStream* s, bool compress, bool* compressed) {
  // Lifting first makes sure a received body that is not yet decoded is written from its current
  // fields.
  ems_status st = _emsMsg_liftBody(m);
  if (st != EMS_OK) return st;
  const uint8_t* raw = nullptr;
  int32_t raw_len = 0;
  switch (m->type) {
    case kFrameBytesMsg:
      raw = BytesData(m);
      raw_len = BytesLength(m);
      // An empty bytes body goes out as the var-long -1, which ReadPlain turns back into a null
      // bytesBody.
      if (raw_len == 0) return _emsStream_writeVarLong(s, -1);
      break;
    case kFrameObjectMsg:
      raw = m->objectBytes;
      raw_len = m->objectBytesLength;
      // A null or empty object body takes the same -1 form.
      if (raw == nullptr || raw_len <= 0) return _emsStream_writeVarLong(s, -1);
      break;
    default: {
      const bool empty_text = m->type == kFrameTextMsg && (m->text == nullptr || m->text[0] == '\0');
      // Empty text is never offered to the compressor.
      if (!compress || empty_text) return WritePlain(m, s);
      _emsStream* tmp = nullptr;
      if (_emsStream_smartCreate(s, &tmp) != EMS_OK) {
        tmp = _emsStream_create(256);  // the frame stream has no room left: any start grows
        if (tmp == nullptr) return EMS_NO_MEMORY;
      }
      // The plain form is built whole in tmp so the compressor sees the entire body. A map or
      // stream with no items leaves tmp->pos at 0, writes nothing and leaves *compressed false.
      st = WritePlain(m, tmp);
      if (st == EMS_OK && tmp->pos > 0) {
        st = _emsStream_writeCompressed(s, tmp->buffer->data, static_cast<int32_t>(tmp->pos), compressed);
        // When the compressor declines (*compressed stays false), the plain bytes are copied
        // across unchanged.
        if (st == EMS_OK && !*compressed) st = _emsStream_write(s, tmp->buffer->data, tmp->pos);
      }
      _emsStream_destroy(tmp);
      return st;
    }
  }
  // Raw bodies are offered to the compressor first. They are written as a length-prefixed byte
  // array only when it declines.
  if (compress) {
    st = _emsStream_writeCompressed(s, raw, raw_len, compressed);
    if (st != EMS_OK || *compressed) return st;
  }
  return _emsStream_writeBytes(s, raw, raw_len);
}

// Reads the plain body within [s->pos, end).
ems_status ReadPlain(emsMsgRecord* m, _emsStream* s, int32_t len, int depth) {
  // Each kind replaces what the record held before. Any value that points into the stream's bytes
  // adds one to bodyRefWireCount, so checkCache keeps the wire copy alive while it is in use.
  ems_status st = EMS_OK;
  switch (m->type) {
    case kFrameTextMsg: {
      const char* text;
      int32_t size;
      bool ref;
      st = _emsStream_readString(s, &text, &size, &ref);
      if (st != EMS_OK) return st;
      // The old text is freed only when the record owns it. Text that points into the wire copy is
      // just dropped.
      if (!m->textWired) std::free(m->text);
      m->text = const_cast<char*>(text);
      m->textWired = ref;
      if (ref) ++m->bodyRefWireCount;
      return EMS_OK;
    }
    case kFrameMapMsg: {
      // Clearing first makes a second read replace the fields instead of merging with them.
      _emsMsg_makeFields(m)->Clear();
      // A zero or negative section length is an empty map. Otherwise the loop ends when
      // remaining() reaches 0, which _emsMsg_readBody places at the section end by lowering
      // buflen.
      if (len <= 0) return EMS_OK;
      while (_emsStream_remaining(s) > 0) {
        _emsMsgPOF* f;
        st = _emsStream_readNamedObject(s, depth, &f);
        if (st != EMS_OK) return st;
        // The wired flag is taken before Put, which takes the record over.
        const bool counted = _emsMsgPOF_isWired(f);
        // A true result from Put takes one reference off the count, as in _emsMapMsg_setField.
        if (m->mapFields->Put(f)) --m->bodyRefWireCount;
        if (counted) ++m->bodyRefWireCount;
      }
      return EMS_OK;
    }
    case kFrameStreamMsg: {
      // The vector can be missing after _emsMsg_destroyBody, which deletes it, so it is made again
      // here.
      if (m->streamElements == nullptr) {
        m->streamElements = new (std::nothrow) std::vector<_emsMsgPOF*>;
        if (m->streamElements == nullptr) return EMS_NO_MEMORY;
        m->streamElements->reserve(10);
      }
      DestroyElements(m);
      // Resetting the position makes reading start again at the first element.
      m->streamPosition = 0;
      if (len <= 0) return EMS_OK;
      while (_emsStream_remaining(s) > 0) {
        _emsMsgPOF* e = _emsMsgPOF_create();
        if (e == nullptr) return EMS_NO_MEMORY;
        bool wired = false;
        st = _emsStream_readObject(s, e, depth, &wired);
        // The failed element is destroyed, but the elements already appended stay in the vector.
        if (st != EMS_OK) {
          _emsMsgPOF_destroy(e);
          return st;
        }
        if (_emsMsgPOF_isWired(e)) ++m->bodyRefWireCount;
        m->streamElements->push_back(e);
      }
      return EMS_OK;
    }
    case kFrameBytesMsg: {
      int64_t n;
      st = _emsStream_readVarLong(s, &n);
      if (st != EMS_OK) return st;
      _emsStream_destroy(m->bytesBody);
      m->bytesBody = nullptr;
      // A length of -1 means no body, leaving bytesBody null.
      if (n == -1) return EMS_OK;
      // The length is checked against what is left of the section. For example, n = 10 with 6
      // bytes remaining gives EMS_EXCEPTION before any copy.
      if (n < 0 || static_cast<uint64_t>(n) > _emsStream_remaining(s)) return EMS_EXCEPTION;
      _emsStream* body = nullptr;
      st = _emsStream_readFully(s, static_cast<uint32_t>(n), &body);
      if (st != EMS_OK) return st;
      m->bytesBody = body;
      // A parser stream reads the frame's bytes in place, so it counts as one reference into the
      // wire copy.
      if (body->parser) ++m->bodyRefWireCount;
      return EMS_OK;
    }
    case kFrameObjectMsg: {
      const uint8_t* bytes;
      int32_t size;
      bool ref;
      st = _emsStream_readBytes(s, &bytes, &size, &ref);
      if (st != EMS_OK) return st;
      // As with text, the old bytes are freed only when owned.
      if (!m->objectWired) std::free(m->objectBytes);
      m->objectBytes = const_cast<uint8_t*>(bytes);
      m->objectBytesLength = size;
      m->objectWired = ref;
      if (ref) ++m->bodyRefWireCount;
      return EMS_OK;
    }
    default:
      return EMS_ILLEGAL_STATE;
  }
}

}  // namespace

// Only stream messages allocate at creation, reserving room for 10 elements.
ems_status _emsMsg_initBody(emsMsgRecord* m) {
  switch (m->type) {
    case kFrameStreamMsg:
      m->streamElements = new (std::nothrow) std::vector<_emsMsgPOF*>;
      if (m->streamElements == nullptr) return EMS_NO_MEMORY;
      m->streamElements->reserve(10);
      return EMS_OK;
    default:
      return EMS_OK;  // maps create their fields on first use; the rest start empty
  }
}

// Resets the body fields of every kind, whatever the type, so the record is also fit for a fresh
// read. The wire copy itself stays; callers free it with _emsMsg_freeWireBody.
void _emsMsg_destroyBody(emsMsgRecord* m) {
  if (!m->textWired) std::free(m->text);
  m->text = nullptr;
  m->textWired = false;
  _emsMsg_dropFields(m);
  DestroyElements(m);
  delete m->streamElements;
  m->streamElements = nullptr;
  _emsStream_destroy(m->bytesBody);
  m->bytesBody = nullptr;
  if (!m->objectWired) std::free(m->objectBytes);
  m->objectBytes = nullptr;
  m->objectBytesLength = 0;
  m->objectWired = false;
  // Nothing points into the wire copy any more, so the count starts again at zero.
  m->bodyRefWireCount = 0;
}

ems_status _emsMsg_writeBody(emsMsgRecord* m, _emsStream* s, bool compress, bool* compressed) {
  *compressed = false;
  // *compressed was cleared above, so callers see false on this and every failure path.
  if (!IsBodyType(m->type)) {
    _emsLocalErrorString_Write("_emsMsg_writeBody", "Only typed messages should invoke this function");
    return EMS_ILLEGAL_STATE;
  }
  ems_status st = WriteBodyInner(m, s, compress, compressed);
  if (st != EMS_OK) _emsLocalErrorString_Write(WriteName(m->type), "%s", emsStatus_GetText(st));
  return st;
}

ems_status _emsMsg_readBody(emsMsgRecord* m, _emsStream* s, bool compressed, int depth) {
  if (!IsBodyType(m->type)) {
    _emsLocalErrorString_Write("_emsMsg_readBody", "Only typed messages should invoke this function");
    return EMS_ILLEGAL_STATE;
  }
  int32_t len;
  ems_status st = _emsStream_readInt(s, &len);
  if (st != EMS_OK) {
    _emsLocalErrorString_Write(ReadName(m->type), "%s", emsStatus_GetText(st));
    return st;
  }
  // A positive length longer than the rest of the stream marks corruption. For example, len = 100
  // with 40 bytes left gives EMS_EXCEPTION.
  if (len > 0 && static_cast<uint32_t>(len) > _emsStream_remaining(s)) {
    _emsLocalErrorString_Write(ReadName(m->type), "%s", CorruptText(m->type));
    return EMS_EXCEPTION;
  }
  if (compressed && len > 0) {
    // The block becomes the message's body copy (with a new 4-byte length) and is read as a plain
    // body. Only received bodies are compressed, and they are read from the message's own copy.
    const int32_t saved = s->buflen;
    // Lowering buflen to the block's end keeps the decompressor inside the section. It is restored
    // before the result is checked, so s is whole on both paths.
    s->buflen = static_cast<int32_t>(s->pos + static_cast<uint32_t>(len));
    _emsBuf* plain = nullptr;
    st = _emsStream_readCompressedEx(s, m->type == kFrameBytesMsg || m->type == kFrameObjectMsg, &plain);
    s->buflen = saved;
    if (st != EMS_OK) {
      _emsLocalErrorString_Write(ReadName(m->type), "%s", emsStatus_GetText(st));
      return st;
    }
    const uint32_t size = plain->size;
    // The decompressed bytes are detached so the record owns them as its new wireBody. The empty
    // buffer is then released.
    uint8_t* bytes = _emsBuf_detachData(plain);
    _emsBuf_Release(plain);
    // The old body is destroyed before the record's wire copy is replaced, since it may point into
    // that copy. The stream vector, which destroyBody deletes, is made again.
    _emsMsg_destroyBody(m);
    if (m->type == kFrameStreamMsg) _emsMsg_initBody(m);
    _emsMsg_freeWireBody(m);
    m->wireBody = bytes;
    m->wireBodySize = size;
    ScopedParser inner_parser(bytes, size);
    _emsStream* inner = inner_parser.get();
    // The new copy is read as an uncompressed body from its own 32-bit length.
    st = _emsMsg_readBody(m, inner, false, depth);
    return st;
  }
  // For a zero or negative len, end is the current position, so the section is empty.
  const uint32_t end = len > 0 ? s->pos + static_cast<uint32_t>(len) : s->pos;
  const int32_t saved = s->buflen;
  s->buflen = static_cast<int32_t>(end);  // the body may not read past its section
  st = ReadPlain(m, s, len, depth);
  // The read must stop exactly at the section's end. For example, len = 12 at pos 40 gives end 52,
  // and stopping at 50 turns success into EMS_EXCEPTION.
  const bool exact = s->pos == end;
  s->buflen = saved;
  if (st == EMS_OK && !exact) st = EMS_EXCEPTION;
  if (st != EMS_OK) {
    _emsLocalErrorString_Write(ReadName(m->type), "%s",
                               st == EMS_EXCEPTION || st == EMS_MSG_EOF || st == EMS_EOF ? CorruptText(m->type)
                                                                                           : emsStatus_GetText(st));
    // Running out of bytes inside a section is corruption, so the EOF statuses are reported as
    // EMS_EXCEPTION and logged with the corrupt text.
    return st == EMS_MSG_EOF || st == EMS_EOF ? EMS_EXCEPTION : st;
  }
  // The body is now read-only until a setBodyWriteable call clears readState.
  m->readState = true;
  return EMS_OK;
}

ems_status _hasBody(emsMsgRecord* m, bool* has) {
  *has = false;
  // Lifting first lets a received body that is not yet decoded count.
  ems_status st = _emsMsg_liftBody(m);
  if (st != EMS_OK) return st;
  switch (m->type) {
    // A non-null text counts even when it is empty.
    case kFrameTextMsg: *has = m->text != nullptr; break;
    case kFrameMapMsg: *has = m->mapFields != nullptr && m->mapFields->size() > 0; break;
    case kFrameStreamMsg: *has = m->streamElements != nullptr && !m->streamElements->empty(); break;
    case kFrameBytesMsg: *has = BytesLength(m) > 0; break;
    case kFrameObjectMsg: *has = m->objectBytesLength > 0; break;
    default: break;
  }
  return EMS_OK;
}

// Estimates the body's plain wire size from the record's fields without lifting, and without the
// section's own 32-bit length. Types outside 1 to 5 give 0.
int64_t _getBodyWireSize(emsMsgRecord* m) {
  int64_t size = 0;
  switch (m->type) {
    case kFrameTextMsg:
      if (m->text != nullptr) {
        int64_t n = static_cast<int64_t>(std::strlen(m->text));
        // The string costs its characters, a var-long of n + 1 and one more byte. For "abc" that
        // is 3 + _ems_GetVarLongSize(4) + 1.
        size = n + _ems_GetVarLongSize(n + 1) + 1;
      }
      break;
    case kFrameMapMsg:
      if (m->mapFields != nullptr) {
        for (const auto* f : m->mapFields->items()) size += _emsMsgPOF_getWireSize(f, true) ;
      }
      break;
    case kFrameStreamMsg:
      if (m->streamElements != nullptr) {
        for (const auto* e : *m->streamElements) size += _emsMsgPOF_getWireSize(e, false);
      }
      break;
    case kFrameBytesMsg: {
      int32_t n = BytesLength(m);
      // An empty bytes body counts 0 here.
      size = n == 0 ? 0 : n + _ems_GetVarLongSize(n);
      break;
    }
    case kFrameObjectMsg:
      size = m->objectBytesLength + _ems_GetVarLongSize(m->objectBytesLength);
      break;
    default: break;
  }
  return size;
}

ems_status _emsBytesMsg_setBodyWriteable(emsMsgRecord* m) {
  // A read body whose stream reads wire bytes in place (parser) is copied into an owned stream so
  // it can grow. That drops one wire reference.
  if (m->bytesBody != nullptr && m->readState) {
    _emsStream* body = m->bytesBody;
    const uint32_t n = static_cast<uint32_t>(body->buflen);
    if (body->parser) {
      _emsStream* own = _emsStream_createFromBytes(body->buffer->data, n);
      if (own == nullptr) return EMS_NO_MEMORY;
      _emsStream_destroy(body);
      --m->bodyRefWireCount;
      m->bytesBody = body = own;
    }
    // With pos at the end, later writes append and BytesLength stays the same. For example, buflen
    // 20 gives pos 20, and writing 5 bytes then gives length 25.
    body->pos = n;  // the cursor marks the end of the data; the stream may grow
  }
  m->readState = false;
  return EMS_OK;
}

ems_status _emsStreamMsg_setBodyWriteable(emsMsgRecord* m) {
  // The position is set to the element count, just past the last element.
  m->streamPosition = m->streamElements == nullptr ? 0 : static_cast<int32_t>(m->streamElements->size());
  m->readState = false;
  return EMS_OK;
}

ems_status _emsMapMsg_setField(emsMsgRecord* m, _emsMsgPOF* pof) {
  // When Put returns true, one wire reference is dropped, and checkCache may free the wire copy
  // once nothing points into it.
  if (_emsMsg_makeFields(m)->Put(pof)) {
    --m->bodyRefWireCount;
    _emsMsg_checkCache(m);
  }
  return EMS_OK;
}

ems_status _emsStreamMsg_addElement(emsMsgRecord* m, _emsMsgPOF* pof) {
  // readState decides the status first: a read-only record gives EMS_MSG_NOT_WRITEABLE whatever
  // its type, and a writable non-stream gives EMS_INVALID_MSG.
  if (m->type != kFrameStreamMsg || m->readState) return m->readState ? EMS_MSG_NOT_WRITEABLE : EMS_INVALID_MSG;
  if (m->streamElements == nullptr) {
    m->streamElements = new (std::nothrow) std::vector<_emsMsgPOF*>;
    if (m->streamElements == nullptr) return EMS_NO_MEMORY;
  }
  m->streamElements->push_back(pof);
  return EMS_OK;
}

ems_status _emsBytesMsg_writeBytes(emsMsgRecord* m, const void* bytes, int32_t size) {
  if (m->type != kFrameBytesMsg) return EMS_INVALID_MSG;
  if (m->readState) return EMS_MSG_NOT_WRITEABLE;
  if (size < 0 || (size > 0 && bytes == nullptr)) return EMS_INVALID_ARG;
  if (m->bytesBody == nullptr) {
    // Writes append to the body, so the first call sizes the stream to the first chunk, or 32
    // bytes for an empty one. A size of 0 with null bytes is accepted and appends nothing.
    m->bytesBody = _emsStream_create(size > 0 ? static_cast<uint32_t>(size) : 32);
    if (m->bytesBody == nullptr) return EMS_NO_MEMORY;
  }
  return _emsStream_write(m->bytesBody, bytes, static_cast<uint32_t>(size));
}

ems_status _emsObjectMsg_setBytes(emsMsgRecord* m, const void* bytes, int32_t size) {
  if (m->type != kFrameObjectMsg) return EMS_INVALID_MSG;
  if (m->readState) return EMS_MSG_NOT_WRITEABLE;
  if (size < 0 || (size > 0 && bytes == nullptr)) return EMS_INVALID_ARG;
  // The copy is made before anything is released, so a failed allocation leaves the old bytes in
  // place. A size of 0 leaves objectBytes null, which WriteBodyInner writes as -1.
  uint8_t* copy = nullptr;
  if (size > 0) {
    copy = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(size)));
    if (copy == nullptr) return EMS_NO_MEMORY;
    std::memcpy(copy, bytes, static_cast<size_t>(size));
  }
  // Bytes that point into the wire copy are not freed; instead their reference comes off the
  // count.
  if (!m->objectWired) std::free(m->objectBytes);
  else --m->bodyRefWireCount;
  m->objectBytes = copy;
  m->objectBytesLength = size;
  m->objectWired = false;
  return EMS_OK;
}

}  // namespace ems
