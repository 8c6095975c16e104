// A cursor over one byte buffer: the stream through which frames are written and read.
//
// A writing stream grows as needed; a reading stream refuses to read past its data (EMS_MSG_EOF
// for fixed-size values, EMS_EOF for lengths taken from the wire). A parser stream reads bytes
// that belong to someone else (a received frame) in place: it never frees them, and a write to it
// first copies them, so received bytes are never changed. Strings and byte arrays read from a
// stream point into its bytes while wire references are on (the default), else they are copied;
// the `wire_referenced` out-flag tells the caller which, so the owner keeps the bytes alive.
//
// Ownership: the stream holds one reference on its buffer. Thread-safety: none; one thread uses a
// stream at a time. The wire-reference switch is process-wide and read atomically.
#ifndef EMS_WIRE_STREAM_H_
#define EMS_WIRE_STREAM_H_

#include <cstddef>
#include <cstdint>

#include "wire/buf.h"
#include "wire/byte_order.h"

namespace ems {

struct _emsStream {
  _emsBuf* buffer = nullptr;
  uint32_t pos = 0;     // the cursor, as an offset from the buffer's first byte
  int32_t buflen = 0;   // writing: room before growth; reading: valid bytes
  uint32_t mark = 0;    // start position
  bool parser = false;  // the bytes are someone else's
};

// The frame header: total length, then these four bytes.
inline constexpr uint8_t kEmsFrameMagic[4] = {0x99, 0x55, 0xEE, 0xAA};
inline constexpr uint32_t kEmsFrameHeaderSize = 8;

// Process-wide switch: strings and byte arrays decoded from received bytes point into them
// (true, the default) or are copied (false).
void _emsMsg_useWireReference(bool on);
bool _emsMsg_wireReferencesOn();

// Creation; each gives null when memory is short or a length is 0.
_emsStream* _emsStream_create(uint32_t capacity);
_emsStream* _emsStream_createParser(const uint8_t* bytes, uint32_t length);
_emsStream* _emsStream_createFromBytes(const uint8_t* bytes, uint32_t length);
// An empty writing stream whose capacity is the room left in `other`; EMS_INVALID_ARG when none.
ems_status _emsStream_smartCreate(const _emsStream* other, _emsStream** out);
void _emsStream_destroy(_emsStream* s);

// Cursor.
void _emsStream_startWriting(_emsStream* s);
ems_status _emsStream_setPosition(_emsStream* s, uint32_t offset);
inline uint32_t _emsStream_getPosition(const _emsStream* s) { return s->pos; }
// Bytes left to read.
inline uint32_t _emsStream_remaining(const _emsStream* s) {
  return s->buflen > 0 && static_cast<uint32_t>(s->buflen) > s->pos ? static_cast<uint32_t>(s->buflen) - s->pos : 0;
}
uint32_t _emsStream_skip(_emsStream* s, uint32_t n);
ems_status _emsStream_skipWrite(_emsStream* s, uint32_t n);
ems_status _emsStream_skipHeader(_emsStream* s);
// Reads a 2- or 4-byte length and skips that many bytes (or to the end).
ems_status _emsStream_skipLength(_emsStream* s, int length_size);
uint8_t* _emsStream_getBuffer(_emsStream* s);
ems_status _emsStream_setParserData(_emsStream* s, const uint8_t* bytes, uint32_t length);
ems_status _emsStream_attachData(_emsStream* s, uint8_t* bytes, uint32_t length);
uint8_t* _emsStream_detachData(_emsStream* s);

// Room for `n` more bytes at the cursor: grows the buffer when they do not fit, and a parser
// stream first takes a copy of its bytes (so received bytes are never written to). After EMS_OK,
// `n` bytes may be stored at _emsStream_cursor(s); the writer then advances `pos` by what it
// stored. EMS_INVALID_ARG for a stream without buffer, EMS_NO_MEMORY, or EMS_INSUFFICIENT_BUFFER
// past 2 GiB. The writers below check the room once per value this way, never per byte.
ems_status _emsStream_growFor(_emsStream* s, uint32_t n);
inline ems_status _emsStream_ensure(_emsStream* s, uint32_t n) {
  if (s != nullptr && s->buffer != nullptr && !s->parser && s->buflen >= 0 && n <= static_cast<uint32_t>(s->buflen) &&
      s->pos <= static_cast<uint32_t>(s->buflen) - n) {
    return EMS_OK;
  }
  return _emsStream_growFor(s, n);
}
inline uint8_t* _emsStream_cursor(_emsStream* s) { return s->buffer->data + s->pos; }
// One room check for a group of fields: makes room for `max` bytes, then `put(at)` stores at most
// that many at the cursor and returns how many it stored; the cursor moves past them.
template <class Put>
ems_status _emsStream_put(_emsStream* s, uint32_t max, Put&& put) {
  ems_status st = _emsStream_ensure(s, max);
  if (st != EMS_OK) return st;
  s->pos += static_cast<uint32_t>(put(_emsStream_cursor(s)));
  return EMS_OK;
}

// Writers (grow as needed; EMS_NO_MEMORY or EMS_INSUFFICIENT_BUFFER past 2 GiB).
ems_status _emsStream_writeByte(_emsStream* s, uint8_t v);
ems_status _emsStream_writeBoolean(_emsStream* s, int v);
ems_status _emsStream_writeShort(_emsStream* s, int16_t v);
ems_status _emsStream_writeChar(_emsStream* s, uint16_t v);
ems_status _emsStream_writeInt(_emsStream* s, int32_t v);
// Overwrites 4 bytes at an earlier offset; EMS_EXCEPTION when they are not inside the data.
ems_status _emsStream_writeIntAt(_emsStream* s, uint32_t position, int32_t v);
ems_status _emsStream_writeLong(_emsStream* s, int64_t v);
ems_status _emsStream_writeFloat(_emsStream* s, float v);
ems_status _emsStream_writeDouble(_emsStream* s, double v);
ems_status _emsStream_writeVarLong(_emsStream* s, int64_t v);
ems_status _emsStream_writeForcedVarLong(_emsStream* s, int64_t v, int min_len);
ems_status _emsStream_writeTypedLong(_emsStream* s, int64_t v);
ems_status _emsStream_write(_emsStream* s, const void* bytes, uint32_t len);
// Byte array: var-long length and the bytes; null is the var-long -1.
ems_status _emsStream_writeBytes(_emsStream* s, const void* bytes, int32_t len);
// String: var-long (len + 1), the bytes, a NUL. `text` must not be null.
ems_status _emsStream_writeString(_emsStream* s, const char* text, size_t len);
// A tag byte, then the string; the two are checked as one field.
ems_status _emsStream_writeTaggedString(_emsStream* s, uint8_t tag, const char* text, size_t len);
// Subject token: one byte len + 2, the bytes, a NUL; EMS_INVALID_DESTINATION for 128 bytes or more.
ems_status _emsStream_writeToken(_emsStream* s, const char* bytes, size_t len);
// Fills the first 8 bytes with the cursor's offset as total length and the magic.
ems_status _emsStream_writeRvHeader(_emsStream* s);

// Readers (EMS_MSG_EOF when fewer bytes remain than the value needs; EMS_INVALID_ARG for a stream
// without buffer). Each checks the bytes left once, before it touches them.
template <uint32_t N, class Get>
inline ems_status _emsStream_readFixed(_emsStream* s, Get&& get) {
  if (s == nullptr || s->buffer == nullptr) return EMS_INVALID_ARG;
  if (_emsStream_remaining(s) < N) return EMS_MSG_EOF;
  get(s->buffer->data + s->pos);
  s->pos += N;
  return EMS_OK;
}
inline ems_status _emsStream_readUnsignedByte(_emsStream* s, uint8_t* v) {
  return _emsStream_readFixed<1>(s, [v](const uint8_t* p) { *v = p[0]; });
}
inline ems_status _emsStream_readByte(_emsStream* s, int8_t* v) {
  return _emsStream_readFixed<1>(s, [v](const uint8_t* p) { *v = static_cast<int8_t>(p[0]); });
}
inline ems_status _emsStream_readBoolean(_emsStream* s, bool* v) {
  return _emsStream_readFixed<1>(s, [v](const uint8_t* p) { *v = p[0] != 0; });
}
inline ems_status _emsStream_readUnsignedShort(_emsStream* s, uint16_t* v) {
  return _emsStream_readFixed<2>(s, [v](const uint8_t* p) { *v = _ems_get_short(p); });
}
inline ems_status _emsStream_readChar(_emsStream* s, uint16_t* v) { return _emsStream_readUnsignedShort(s, v); }
inline ems_status _emsStream_readShort(_emsStream* s, int16_t* v) {
  return _emsStream_readFixed<2>(s, [v](const uint8_t* p) { *v = static_cast<int16_t>(_ems_get_short(p)); });
}
inline ems_status _emsStream_readInt(_emsStream* s, int32_t* v) {
  return _emsStream_readFixed<4>(s, [v](const uint8_t* p) { *v = static_cast<int32_t>(_ems_get_int(p)); });
}
inline ems_status _emsStream_readLong(_emsStream* s, int64_t* v) {
  return _emsStream_readFixed<8>(s, [v](const uint8_t* p) { *v = static_cast<int64_t>(_ems_get_long(p)); });
}
inline ems_status _emsStream_readFloat(_emsStream* s, float* v) {
  return _emsStream_readFixed<4>(s, [v](const uint8_t* p) { *v = _ems_get_float(p); });
}
inline ems_status _emsStream_readDouble(_emsStream* s, double* v) {
  return _emsStream_readFixed<8>(s, [v](const uint8_t* p) { *v = _ems_get_double(p); });
}
// Var-long (EMS_EOF when it runs past the data, EMS_EXCEPTION for a bad length byte).
inline ems_status _emsStream_readVarLong(_emsStream* s, int64_t* v) {
  if (s == nullptr || s->buffer == nullptr) return EMS_INVALID_ARG;
  uint32_t used = 0;
  ems_status st = wire::GetVarLong(s->buffer->data + s->pos, _emsStream_remaining(s), v, &used);
  if (st != EMS_OK) return st;
  s->pos += used;
  return EMS_OK;
}
ems_status _emsStream_readTypedLong(_emsStream* s, int64_t* v);
// String: `*text` null for an absent string; `*size` the length with its NUL. A copied string
// is malloc'd and owned by the caller (`*wire_referenced` false).
ems_status _emsStream_readString(_emsStream* s, const char** text, int32_t* size, bool* wire_referenced);
// Byte array: null and size 0 for an absent array. A copy is malloc'd as for strings.
ems_status _emsStream_readBytes(_emsStream* s, const uint8_t** bytes, int32_t* size, bool* wire_referenced);
ems_status _emsStream_skipBytes(_emsStream* s);
// Subject token: points at the token's text (NUL-terminated) in place.
ems_status _emsStream_readToken(_emsStream* s, const char** text, uint32_t* len);
// Returns the total length from the frame header.
ems_status _emsStream_readRvHeader(_emsStream* s, int32_t* length);
// The next n bytes as a stream of their own (in place while wire references are on, else copied).
ems_status _emsStream_readFully(_emsStream* s, uint32_t n, _emsStream** target);
// Element size of an array tag (12 to 16), else 0.
int _emsStream_getArrayElementSize(int tag);

// A parser stream over foreign bytes that lives on the caller's stack: the decoder's own passes
// use it so that reading a frame needs no allocation for its cursors. It must not be written to
// (a write would replace its buffer) and must not outlive the bytes.
class ScopedParser {
 public:
  ScopedParser(const uint8_t* bytes, uint32_t length) {
    buf_.data = const_cast<uint8_t*>(bytes);
    buf_.size = length;
    stream_.buffer = &buf_;
    stream_.buflen = static_cast<int32_t>(length);
    stream_.parser = true;
  }
  ScopedParser(const ScopedParser&) = delete;
  ScopedParser& operator=(const ScopedParser&) = delete;
  _emsStream* get() { return &stream_; }

 private:
  _emsBuf buf_;
  _emsStream stream_;
};

}  // namespace ems

#endif  // EMS_WIRE_STREAM_H_
