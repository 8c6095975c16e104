/*
 * Implements the cursor over a reference-counted buffer: creating writing, parser and copying
 * streams, growing them, and the writers and readers for each wire type. Each writer calls
 * _emsStream_ensure once per value, whose slow path is _emsStream_growFor. It then stores at the
 * cursor and advances pos by what it stored. Readers compare the bytes left up to buflen before
 * they touch them. A parser stream points at foreign bytes; growFor swaps in a private copy before
 * the first write, and destroy detaches those bytes before release. The readers of strings, byte
 * arrays and sub-streams consult the process-wide wire-reference switch to either point in place
 * or return a malloc'd copy.
 */
#include "wire/stream.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "containers/pool.h"
#include "wire/byte_order.h"

namespace ems {

namespace {

// Relaxed ordering is enough because the flag is independent: no other data is published through
// it.
std::atomic<bool> g_wire_references{true};

// The largest int32_t, since buflen is an int32_t and has to hold any stream size.
constexpr uint64_t kMaxStreamSize = 0x7FFFFFFF;

// The caller chooses the short status, so a fixed-size read can report EMS_MSG_EOF and a length
// taken from the wire can report EMS_EOF.
ems_status Need(const _emsStream* s, uint32_t n, ems_status short_status) {
  if (s == nullptr || s->buffer == nullptr) return EMS_INVALID_ARG;
  return _emsStream_remaining(s) < n ? short_status : EMS_OK;
}

// No checks are made here; every caller first compares the bytes left through Need or
// _emsStream_remaining.
const uint8_t* At(const _emsStream* s) { return s->buffer->data + s->pos; }

// The stream takes over the caller's reference on buf. When the pool is empty it returns null and
// the caller still owns buf, which each creator then releases.
_emsStream* NewStream(_emsBuf* buf, int32_t buflen, bool parser) {
  auto* s = PoolNew<_emsStream>(PoolKind::kStreams);
  if (s == nullptr) return nullptr;
  s->buffer = buf;
  s->buflen = buflen;
  s->parser = parser;
  return s;
}

// A copy of `n` bytes at `p` with a terminating NUL, malloc'd.
void* CopyOut(const uint8_t* p, uint32_t n) {
  // The size is computed in 64 bits so that n = UINT32_MAX cannot wrap to 0. The extra byte holds
  // a NUL, so string copies work as C strings.
  auto* copy = static_cast<uint8_t*>(std::malloc(uint64_t{n} + 1));
  if (copy == nullptr) return nullptr;
  if (n > 0) std::memcpy(copy, p, n);
  copy[n] = 0;
  return copy;
}

}  // namespace

ems_status _emsStream_growFor(_emsStream* s, uint32_t n) {
  if (s == nullptr || s->buffer == nullptr) return EMS_INVALID_ARG;
  // Computed in 64 bits so that pos + n never wraps.
  uint64_t needed = uint64_t{s->pos} + n;
  if (!s->parser && s->buflen >= 0 && needed <= static_cast<uint64_t>(s->buflen)) return EMS_OK;
  if (s->parser) {
    // Received bytes are never written to: the stream takes a copy of its own first.
    uint32_t size = s->buffer->size;
    // The whole allocated size is copied, not just buflen, so pos and any earlier offsets stay
    // valid in the copy.
    auto* copy = static_cast<uint8_t*>(std::malloc(size == 0 ? 1 : size));
    if (copy == nullptr) return EMS_NO_MEMORY;
    if (size > 0) std::memcpy(copy, s->buffer->data, size);
    _emsBuf* own = _emsBuf_CreateWithData(copy, size);
    if (own == nullptr) {
      std::free(copy);
      return EMS_NO_MEMORY;
    }
    // Detaching first means the release below can never free or touch the foreign bytes.
    _emsBuf_detachData(s->buffer);  // the foreign bytes stay their owner's
    _emsBuf_Release(s->buffer);
    s->buffer = own;
    s->parser = false;
    s->buflen = static_cast<int32_t>(size);
  }
  // For a former parser stream, a write that fits in the copied size needs no growth.
  if (needed <= static_cast<uint64_t>(s->buflen)) return EMS_OK;
  if (needed > kMaxStreamSize) return EMS_INSUFFICIENT_BUFFER;
  // Example: at pos 1000, writing 24 bytes makes needed 1024 and grown 2048. A single 200000-byte
  // write at pos 0 gives 200000 + 2048 = 202048.
  uint64_t grown = n <= 100000 ? 2 * needed : needed + 2048;
  if (grown > kMaxStreamSize) grown = kMaxStreamSize;
  // buflen can be smaller than the allocation (readFully sets it to 0 on a 32-byte buffer), so the
  // buffer is expanded only when it is really short.
  if (grown > s->buffer->size) {
    ems_status st = _emsBuf_Expand(s->buffer, static_cast<uint32_t>(grown - s->buffer->size));
    // Every expansion failure other than a size refusal is reported as EMS_NO_MEMORY.
    if (st != EMS_OK) return st == EMS_INSUFFICIENT_BUFFER ? st : EMS_NO_MEMORY;
  }
  s->buflen = static_cast<int32_t>(grown);
  return EMS_OK;
}

void _emsMsg_useWireReference(bool on) { g_wire_references.store(on, std::memory_order_relaxed); }
bool _emsMsg_wireReferencesOn() { return g_wire_references.load(std::memory_order_relaxed); }

_emsStream* _emsStream_create(uint32_t capacity) {
  if (capacity == 0 || capacity > kMaxStreamSize) return nullptr;
  _emsBuf* buf = _emsBuf_Create(capacity);
  if (buf == nullptr) return nullptr;
  // buflen comes from buf->size, which can exceed the requested capacity when the buffer rounds it
  // up.
  _emsStream* s = NewStream(buf, static_cast<int32_t>(buf->size), false);
  if (s == nullptr) _emsBuf_Release(buf);
  return s;
}

_emsStream* _emsStream_createParser(const uint8_t* bytes, uint32_t length) {
  if (bytes == nullptr || length == 0 || length > kMaxStreamSize) return nullptr;
  // The record refers to the foreign bytes; it detaches them before release, so they are never
  // freed or changed through it.
  _emsBuf* buf = _emsBuf_CreateWithData(const_cast<uint8_t*>(bytes), length);
  if (buf == nullptr) return nullptr;
  _emsStream* s = NewStream(buf, static_cast<int32_t>(length), true);
  if (s == nullptr) {
    // On pool failure the foreign bytes are detached so that the release leaves them untouched.
    _emsBuf_detachData(buf);
    _emsBuf_Release(buf);
  }
  return s;
}

_emsStream* _emsStream_createFromBytes(const uint8_t* bytes, uint32_t length) {
  if (bytes == nullptr || length == 0 || length > kMaxStreamSize) return nullptr;
  _emsBuf* buf = _emsBuf_Create(length);
  if (buf == nullptr) return nullptr;
  std::memcpy(buf->data, bytes, length);
  // buflen is the copied length, not the buffer's size, so reads stop at the copied bytes.
  _emsStream* s = NewStream(buf, static_cast<int32_t>(length), false);
  if (s == nullptr) _emsBuf_Release(buf);
  return s;
}

ems_status _emsStream_smartCreate(const _emsStream* other, _emsStream** out) {
  if (other == nullptr || out == nullptr) return EMS_INVALID_ARG;
  uint32_t room = _emsStream_remaining(other);
  // A zero room would make _emsStream_create return null; it is reported here as a bad argument
  // rather than as a memory shortage.
  if (room == 0) return EMS_INVALID_ARG;
  *out = _emsStream_create(room);
  return *out == nullptr ? EMS_NO_MEMORY : EMS_OK;
}

void _emsStream_destroy(_emsStream* s) {
  if (s == nullptr) return;
  // Foreign bytes are detached only when this stream holds the last reference; otherwise the
  // release only drops this stream's reference.
  if (s->parser && s->buffer != nullptr && s->buffer->refs.load() == 1) _emsBuf_detachData(s->buffer);
  _emsBuf_Release(s->buffer);
  PoolDelete(s);
}

void _emsStream_startWriting(_emsStream* s) {
  // There are no null checks here. buflen is reset to the full allocation, so a stream that was
  // read can be rewritten from the start.
  s->pos = 0;
  s->mark = 0;
  s->buflen = static_cast<int32_t>(s->buffer->size);
}

ems_status _emsStream_setPosition(_emsStream* s, uint32_t offset) {
  if (s == nullptr || s->buffer == nullptr) return EMS_INVALID_ARG;
  // The bound is the allocation, not buflen; an offset equal to the size places the cursor at the
  // end.
  if (offset > s->buffer->size) return EMS_EOF;
  s->pos = offset;
  return EMS_OK;
}

uint32_t _emsStream_skip(_emsStream* s, uint32_t n) {
  uint32_t left = _emsStream_remaining(s);
  // Example: with 10 bytes left, skipping 15 moves 10 and returns 10.
  if (n > left) n = left;
  s->pos += n;
  return n;
}

ems_status _emsStream_skipWrite(_emsStream* s, uint32_t n) {
  ems_status st = _emsStream_ensure(s, n);
  if (st != EMS_OK) return st;
  // Zero-filling means a reserved placeholder, like the compressed-length field, never holds stale
  // bytes.
  std::memset(s->buffer->data + s->pos, 0, n);
  s->pos += n;
  return EMS_OK;
}

ems_status _emsStream_skipHeader(_emsStream* s) {
  ems_status st = Need(s, kEmsFrameHeaderSize, EMS_MSG_EOF);
  if (st != EMS_OK) return st;
  s->pos += kEmsFrameHeaderSize;
  return EMS_OK;
}

ems_status _emsStream_skipLength(_emsStream* s, int length_size) {
  int64_t len;
  if (length_size == 2) {
    uint16_t v;
    ems_status st = _emsStream_readUnsignedShort(s, &v);
    if (st != EMS_OK) return st;
    len = v;
  } else if (length_size == 4) {
    int32_t v;
    ems_status st = _emsStream_readInt(s, &v);
    if (st != EMS_OK) return st;
    len = v;
  } else {
    // Only 2- and 4-byte lengths exist; any other size, like a negative 4-byte length, is
    // EMS_EXCEPTION.
    return EMS_EXCEPTION;
  }
  if (len < 0) return EMS_EXCEPTION;
  // Skipping clamps at the end of the data, so a length running past it still succeeds.
  _emsStream_skip(s, len > 0x7FFFFFFF ? 0x7FFFFFFFu : static_cast<uint32_t>(len));
  return EMS_OK;
}

uint8_t* _emsStream_getBuffer(_emsStream* s) { return s->buffer->data; }

ems_status _emsStream_setParserData(_emsStream* s, const uint8_t* bytes, uint32_t length) {
  if (s == nullptr || !s->parser || bytes == nullptr || length > kMaxStreamSize) return EMS_INVALID_ARG;
  // The existing buffer record is repointed with no allocation. The previous bytes were foreign,
  // so they are simply forgotten.
  s->buffer->data = const_cast<uint8_t*>(bytes);
  s->buffer->size = length;
  s->buflen = static_cast<int32_t>(length);
  s->pos = 0;
  s->mark = 0;
  return EMS_OK;
}

ems_status _emsStream_attachData(_emsStream* s, uint8_t* bytes, uint32_t length) {
  // Only writing streams accept this, because a parser stream's buffer must keep pointing at
  // foreign bytes.
  if (s == nullptr || s->parser || length > kMaxStreamSize) return EMS_INVALID_ARG;
  _emsBuf_attachData(s->buffer, bytes, length);
  s->buflen = static_cast<int32_t>(length);
  s->pos = 0;
  s->mark = 0;
  return EMS_OK;
}

uint8_t* _emsStream_detachData(_emsStream* s) {
  if (s == nullptr || s->parser) return nullptr;
  // buflen 0 sends the next write through growFor.
  s->buflen = 0;
  s->pos = 0;
  return _emsBuf_detachData(s->buffer);
}

ems_status _emsStream_write(_emsStream* s, const void* bytes, uint32_t len) {
  // A zero-length write succeeds even when bytes is null.
  if (len == 0) return EMS_OK;
  if (bytes == nullptr) return EMS_INVALID_ARG;
  ems_status st = _emsStream_ensure(s, len);
  if (st != EMS_OK) return st;
  std::memcpy(s->buffer->data + s->pos, bytes, len);
  s->pos += len;
  return EMS_OK;
}

ems_status _emsStream_writeByte(_emsStream* s, uint8_t v) {
  ems_status st = _emsStream_ensure(s, 1);
  if (st != EMS_OK) return st;
  s->buffer->data[s->pos++] = v;
  return EMS_OK;
}

// Any nonzero value is written as 1.
ems_status _emsStream_writeBoolean(_emsStream* s, int v) { return _emsStream_writeByte(s, v != 0 ? 1 : 0); }

ems_status _emsStream_writeShort(_emsStream* s, int16_t v) {
  ems_status st = _emsStream_ensure(s, 2);
  if (st != EMS_OK) return st;
  _ems_set_short(_emsStream_cursor(s), static_cast<uint16_t>(v));
  s->pos += 2;
  return EMS_OK;
}

// A char has the same two bytes as a short with the same bits.
ems_status _emsStream_writeChar(_emsStream* s, uint16_t v) { return _emsStream_writeShort(s, static_cast<int16_t>(v)); }

ems_status _emsStream_writeInt(_emsStream* s, int32_t v) {
  ems_status st = _emsStream_ensure(s, 4);
  if (st != EMS_OK) return st;
  _ems_set_int(_emsStream_cursor(s), static_cast<uint32_t>(v));
  s->pos += 4;
  return EMS_OK;
}

ems_status _emsStream_writeIntAt(_emsStream* s, uint32_t position, int32_t v) {
  // The cursor does not move and nothing grows; this patches a value, such as a length, at an
  // earlier offset.
  if (s == nullptr || s->buffer == nullptr || s->parser) return EMS_INVALID_ARG;
  // The 4 bytes must lie inside both the logical length and the allocation.
  if (s->buflen < 0 || uint64_t{position} + 3 >= static_cast<uint64_t>(s->buflen) ||
      uint64_t{position} + 4 > s->buffer->size) {
    return EMS_EXCEPTION;
  }
  _ems_set_int(s->buffer->data + position, static_cast<uint32_t>(v));
  return EMS_OK;
}

ems_status _emsStream_writeLong(_emsStream* s, int64_t v) {
  ems_status st = _emsStream_ensure(s, 8);
  if (st != EMS_OK) return st;
  _ems_set_long(_emsStream_cursor(s), static_cast<uint64_t>(v));
  s->pos += 8;
  return EMS_OK;
}

ems_status _emsStream_writeFloat(_emsStream* s, float v) {
  ems_status st = _emsStream_ensure(s, 4);
  if (st != EMS_OK) return st;
  _ems_set_float(_emsStream_cursor(s), v);
  s->pos += 4;
  return EMS_OK;
}

ems_status _emsStream_writeDouble(_emsStream* s, double v) {
  ems_status st = _emsStream_ensure(s, 8);
  if (st != EMS_OK) return st;
  _ems_set_double(_emsStream_cursor(s), v);
  s->pos += 8;
  return EMS_OK;
}

ems_status _emsStream_writeVarLong(_emsStream* s, int64_t v) {
  // The exact encoded size is reserved, and the cursor advances by what PutVarLong reports it
  // wrote.
  ems_status st = _emsStream_ensure(s, static_cast<uint32_t>(_ems_GetVarLongSize(v)));
  if (st != EMS_OK) return st;
  s->pos += static_cast<uint32_t>(wire::PutVarLong(_emsStream_cursor(s), v));
  return EMS_OK;
}

ems_status _emsStream_writeForcedVarLong(_emsStream* s, int64_t v, int min_len) {
  uint8_t b[9];
  // The value is encoded into a 9-byte scratch array first, because its length depends on min_len;
  // a negative count is refused.
  int n = wire::PutForcedVarLong(b, v, min_len);
  if (n < 0) return EMS_INVALID_ARG;
  return _emsStream_write(s, b, static_cast<uint32_t>(n));
}

ems_status _emsStream_writeTypedLong(_emsStream* s, int64_t v) {
  ems_status st = _emsStream_ensure(s, static_cast<uint32_t>(_emsBuf_GetTypedLongSize(v)));
  if (st != EMS_OK) return st;
  s->pos += static_cast<uint32_t>(wire::PutTypedLong(_emsStream_cursor(s), v));
  return EMS_OK;
}

ems_status _emsStream_writeBytes(_emsStream* s, const void* bytes, int32_t len) {
  // A null array is encoded as the var-long -1; a non-null empty array is encoded as length 0.
  if (bytes == nullptr) return _emsStream_writeVarLong(s, -1);
  if (len < 0) return EMS_INVALID_ARG;
  const auto n = static_cast<uint32_t>(len);
  const auto prefix = static_cast<uint32_t>(_ems_GetVarLongSize(len));
  // Written as a subtraction so that prefix + n cannot overflow; the sum must stay within
  // kMaxStreamSize.
  if (n > kMaxStreamSize - prefix) return EMS_INSUFFICIENT_BUFFER;
  ems_status st = _emsStream_ensure(s, prefix + n);
  if (st != EMS_OK) return st;
  uint8_t* p = _emsStream_cursor(s);
  p += wire::PutVarLong(p, len);
  if (n > 0) std::memcpy(p, bytes, n);
  s->pos += prefix + n;
  return EMS_OK;
}

namespace {

// A string with a tag byte in front (tag -1: none), checked as one field.
ems_status WriteString(_emsStream* s, int tag, const char* text, size_t len) {
  if (text == nullptr) return EMS_INVALID_ARG;
  // Refusing len >= kMaxStreamSize keeps n + 1 within 32 bits.
  if (len >= kMaxStreamSize) return EMS_INSUFFICIENT_BUFFER;
  const auto n = static_cast<uint32_t>(len);
  const uint32_t tag_len = tag == -1 ? 0 : 1;
  // The wire length counts the NUL. Example: "abc" is written as the var-long 4, then 'a', 'b',
  // 'c', 0, with the tag byte in front when one is given.
  const auto prefix = static_cast<uint32_t>(_ems_GetVarLongSize(int64_t{n} + 1));
  const uint32_t total = tag_len + prefix + n + 1;
  // One room check covers the tag, length, text and NUL together.
  ems_status st = _emsStream_ensure(s, total);
  if (st != EMS_OK) return st;
  uint8_t* p = _emsStream_cursor(s);
  if (tag != -1) *p++ = static_cast<uint8_t>(tag);
  p += wire::PutVarLong(p, int64_t{n} + 1);
  if (n > 0) std::memcpy(p, text, n);
  p[n] = 0;
  s->pos += total;
  return EMS_OK;
}

}  // namespace

ems_status _emsStream_writeString(_emsStream* s, const char* text, size_t len) { return WriteString(s, -1, text, len); }

ems_status _emsStream_writeTaggedString(_emsStream* s, uint8_t tag, const char* text, size_t len) {
  return WriteString(s, tag, text, len);
}

ems_status _emsStream_writeToken(_emsStream* s, const char* bytes, size_t len) {
  // The length byte counts itself and the NUL. Example: "ab" is written as 4, 'a', 'b', 0; the
  // 128-byte limit keeps that byte at or below 129.
  if (len >= 128) return EMS_INVALID_DESTINATION;
  ems_status st = _emsStream_ensure(s, static_cast<uint32_t>(len) + 2);
  if (st != EMS_OK) return st;
  uint8_t* p = _emsStream_cursor(s);
  p[0] = static_cast<uint8_t>(len + 2);
  if (len > 0) std::memcpy(p + 1, bytes, len);
  p[len + 1] = 0;
  s->pos += static_cast<uint32_t>(len) + 2;
  return EMS_OK;
}

ems_status _emsStream_writeRvHeader(_emsStream* s) {
  if (s == nullptr || s->buffer == nullptr || s->parser || s->buffer->size < kEmsFrameHeaderSize ||
      s->pos < kEmsFrameHeaderSize) {
    return EMS_INVALID_ARG;
  }
  // pos is the total frame length, header included; the cursor itself does not move.
  _ems_set_int(s->buffer->data, s->pos);
  std::memcpy(s->buffer->data + 4, kEmsFrameMagic, 4);
  return EMS_OK;
}

ems_status _emsStream_readTypedLong(_emsStream* s, int64_t* v) {
  uint8_t form;
  ems_status st = _emsStream_readUnsignedByte(s, &form);
  if (st != EMS_OK) return st;
  // The form byte selects the width: 2 gives 1 byte, 4 gives 2, 5 gives 4 and 6 gives 8; any other
  // form is EMS_INVALID_TYPE, and the form byte stays consumed.
  uint32_t n = form == 2 ? 1 : form == 4 ? 2 : form == 5 ? 4 : form == 6 ? 8 : 0;
  if (n == 0) return EMS_INVALID_TYPE;
  st = Need(s, n, EMS_MSG_EOF);
  if (st != EMS_OK) return st;
  const uint8_t* p = At(s);
  *v = n == 1 ? p[0] : n == 2 ? _ems_get_short(p) : n == 4 ? int64_t{_ems_get_int(p)} : static_cast<int64_t>(_ems_get_long(p));
  s->pos += n;
  return EMS_OK;
}

ems_status _emsStream_readString(_emsStream* s, const char** text, int32_t* size, bool* wire_referenced) {
  *text = nullptr;
  *size = 0;
  *wire_referenced = false;
  int64_t len;
  ems_status st = _emsStream_readVarLong(s, &len);
  if (st != EMS_OK) return st;
  // -1 marks an absent string; 0 and other negative lengths are malformed.
  if (len == -1) return EMS_OK;
  if (len <= 0) return EMS_EXCEPTION;
  if (static_cast<uint64_t>(len) > _emsStream_remaining(s)) return EMS_EOF;
  const uint8_t* p = At(s);
  uint32_t n = static_cast<uint32_t>(len);
  // len >= 1 here, so p[n - 1] is the last byte of the field, and it must be the NUL.
  if (p[n - 1] != 0) return EMS_EXCEPTION;
  if (_emsMsg_wireReferencesOn()) {
    *text = reinterpret_cast<const char*>(p);
    *wire_referenced = true;
  } else {
    void* copy = CopyOut(p, n - 1);
    if (copy == nullptr) return EMS_NO_MEMORY;
    *text = static_cast<const char*>(copy);
  }
  *size = static_cast<int32_t>(n);
  s->pos += n;
  return EMS_OK;
}

ems_status _emsStream_readBytes(_emsStream* s, const uint8_t** bytes, int32_t* size, bool* wire_referenced) {
  *bytes = nullptr;
  *size = 0;
  *wire_referenced = false;
  uint32_t start = s->pos;
  int64_t len;
  ems_status st = _emsStream_readVarLong(s, &len);
  if (st != EMS_OK) return st;
  if (len == -1) return EMS_OK;
  if (len < 0 || static_cast<uint64_t>(len) > _emsStream_remaining(s)) {
    // A bad length rewinds to before the var-long.
    s->pos = start;
    return EMS_EOF;
  }
  uint32_t n = static_cast<uint32_t>(len);
  if (_emsMsg_wireReferencesOn() && n > 0) {
    *bytes = At(s);
    *wire_referenced = true;
  } else {
    // With references off, or for a zero-length array, a malloc'd copy is returned; an empty array
    // thus gets a 1-byte allocation that the caller frees.
    void* copy = CopyOut(At(s), n);
    if (copy == nullptr) return EMS_NO_MEMORY;
    *bytes = static_cast<const uint8_t*>(copy);
  }
  *size = static_cast<int32_t>(n);
  s->pos += n;
  return EMS_OK;
}

ems_status _emsStream_skipBytes(_emsStream* s) {
  int64_t len;
  ems_status st = _emsStream_readVarLong(s, &len);
  if (st != EMS_OK) return st;
  if (len == -1) return EMS_OK;
  // An absent array skips nothing.
  if (len < 0 || static_cast<uint64_t>(len) > _emsStream_remaining(s)) return EMS_EOF;
  s->pos += static_cast<uint32_t>(len);
  return EMS_OK;
}

ems_status _emsStream_readToken(_emsStream* s, const char** text, uint32_t* len) {
  uint8_t l;
  ems_status st = _emsStream_readUnsignedByte(s, &l);
  if (st != EMS_OK) return st;
  // The length byte counts itself, so n bytes follow, NUL included. Example: a byte of 4 reads
  // 'a', 'b', 0 and gives len 2. A byte below 2 is refused, so n >= 1.
  if (l < 2) return EMS_EXCEPTION;
  uint32_t n = l - 1u;
  if (n > _emsStream_remaining(s)) return EMS_EOF;
  const uint8_t* p = At(s);
  if (p[n - 1] != 0) return EMS_EXCEPTION;
  *text = reinterpret_cast<const char*>(p);
  *len = n - 1;
  s->pos += n;
  return EMS_OK;
}

ems_status _emsStream_readRvHeader(_emsStream* s, int32_t* length) {
  int32_t len;
  // Only the magic is checked; the length is returned as read, for the caller to bound.
  ems_status st = _emsStream_readInt(s, &len);
  if (st != EMS_OK) return st;
  st = Need(s, 4, EMS_MSG_EOF);
  if (st != EMS_OK) return st;
  if (std::memcmp(At(s), kEmsFrameMagic, 4) != 0) return EMS_EXCEPTION;
  s->pos += 4;
  *length = len;
  return EMS_OK;
}

ems_status _emsStream_readFully(_emsStream* s, uint32_t n, _emsStream** target) {
  if (s == nullptr || target == nullptr) return EMS_INVALID_ARG;
  *target = nullptr;
  if (n > _emsStream_remaining(s)) return EMS_EOF;
  // A zero-byte request gets an owned 32-byte stream whose buflen is 0: it has nothing to read,
  // yet it can be written.
  if (n == 0) {
    *target = _emsStream_create(32);
    if (*target == nullptr) return EMS_NO_MEMORY;
    (*target)->buflen = 0;
    return EMS_OK;
  }
  *target = _emsMsg_wireReferencesOn() ? _emsStream_createParser(At(s), n) : _emsStream_createFromBytes(At(s), n);
  if (*target == nullptr) return EMS_NO_MEMORY;
  s->pos += n;
  return EMS_OK;
}

// Array tags 12 to 16 map to their element sizes; any other tag gives 0.
int _emsStream_getArrayElementSize(int tag) {
  switch (tag) {
    case 12:
      return 2;
    case 13:
      return 4;
    case 14:
      return 8;
    case 15:
      return 4;
    case 16:
      return 8;
    default:
      return 0;
  }
}

}  // namespace ems
