/*
 * Manages pooled, reference-counted byte buffers and reads and writes the wire's primitive values
 * at a cursor the caller holds. Each encoder asks PutTag whether the tag and the value both fit,
 * then stores the value and advances the cursor. Each decoder asks TakeTag, which also checks the
 * tag byte, before reading. Both helpers measure room with Fits in 64-bit arithmetic before
 * touching any byte. The wire namespace holds the var-long writers that work on raw bytes and are
 * called by the buffer encoders.
 */
#include "wire/buf.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "containers/pool.h"
#include "wire/byte_order.h"

namespace ems {

namespace {

// The smallest non-empty allocation.
constexpr uint32_t kMinBufferSize = 32;

// Example: 5 gives 32, 0 stays 0 (no bytes are allocated), and 40 stays 40.
uint32_t RoundedSize(uint32_t size) { return (size > 0 && size < kMinBufferSize) ? kMinBufferSize : size; }

// Room check without overflow: `n` bytes fit at `cursor` in a buffer of `size` bytes.
bool Fits(uint32_t size, uint32_t cursor, uint64_t n) { return cursor <= size && n <= uint64_t{size} - cursor; }

ems_status PutTag(_emsBuf* buf, uint32_t* cursor, int tag, uint64_t value_len, ems_status no_room) {
  // A tagged value needs one more byte, and the whole need is checked before the tag is written,
  // so a value that does not fit leaves the cursor and the bytes untouched. Example: size 10,
  // cursor 8, a tag and a 1-byte value need 2 bytes and fit exactly.
  uint64_t need = value_len + (tag == -1 ? 0 : 1);
  // A null buffer or cursor also returns the no-room status the caller chose.
  if (buf == nullptr || cursor == nullptr || !Fits(buf->size, *cursor, need)) return no_room;
  if (tag != -1) buf->data[(*cursor)++] = static_cast<uint8_t>(tag);
  return EMS_OK;
}

ems_status TakeTag(const _emsBuf* buf, uint32_t* cursor, int tag, uint32_t value_len) {
  if (buf == nullptr || cursor == nullptr) return EMS_INVALID_ARG;
  uint64_t need = uint64_t{value_len} + (tag == -1 ? 0 : 1);
  // Fits compares in 64 bits, so a cursor past the end or a huge length cannot wrap. Example: size
  // 10, cursor 8, a tagged 4-byte value needs 5 bytes but only 2 remain, so the result is EMS_EOF.
  if (!Fits(buf->size, *cursor, need)) return EMS_EOF;
  if (tag != -1) {
    // A wrong tag returns before the cursor moves.
    if (buf->data[*cursor] != static_cast<uint8_t>(tag)) return EMS_INVALID_TYPE;
    ++*cursor;
  }
  return EMS_OK;
}

// The smallest count, from 1 to 8, of low-order bytes that hold u: 0x1234 gives 2, and 0 gives 1.
int SignificantBytes(uint64_t u) {
  int n = 8;
  while (n > 1 && (u >> ((n - 1) * 8)) == 0) --n;
  return n;
}

}  // namespace

namespace wire {

int PutLongVarLong(uint8_t* out, uint64_t u) {
  int n = SignificantBytes(u);
  // Writes the marker 0xE0 plus the count, then the value bytes, most significant first. Example:
  // 0x20000000 gives E4 20 00 00 00, the five bytes that _ems_GetVarLongSize reports.
  out[0] = static_cast<uint8_t>(0xE0 | n);
  for (int i = 0; i < n; ++i) out[1 + i] = static_cast<uint8_t>(u >> ((n - 1 - i) * 8));
  return n + 1;
}

int PutForcedVarLong(uint8_t* out, int64_t v, int min_len) {
  if (min_len < 1 || min_len > 9) return -1;
  uint64_t u = static_cast<uint64_t>(v);
  // The one-byte code for -1 is used only when min_len is 1; with a larger min_len, -1 takes the
  // long form as eight 0xFF bytes.
  if (v == -1 && min_len == 1) {
    out[0] = 0xF0;
    return 1;
  }
  // Each short form is used only when the value fits and min_len is no larger than its width.
  // Example: v = 5 with min_len 3 skips the 2-byte form and writes C0 00 00 05.
  if (u <= 0x7F && min_len <= 1) {
    out[0] = static_cast<uint8_t>(u);
    return 1;
  }
  if (u <= 0x3FFF && min_len <= 2) {
    _ems_set_short(out, static_cast<uint16_t>(0x8000 | u));
    return 2;
  }
  if (u <= 0x1FFFFFFF && min_len <= 4) {
    _ems_set_int(out, static_cast<uint32_t>(0xC0000000u | u));
    return 4;
  }
  // The long form: at least min_len - 1 value bytes, more when the value needs them, so that a
  // reserved field is never silently truncated.
  int n = min_len - 1;
  // Giving zero a sig of 0 lets min_len alone set the width: v = 0 with min_len 5 gives E4 00 00
  // 00 00.
  int sig = (u == 0) ? 0 : SignificantBytes(u);
  if (n < sig) n = sig;
  out[0] = static_cast<uint8_t>(0xE0 | n);
  for (int i = 0; i < n; ++i) out[1 + i] = static_cast<uint8_t>(u >> ((n - 1 - i) * 8));
  return n + 1;
}

}  // namespace wire

_emsBuf* _emsBuf_Create(uint32_t size) { return _emsBuf_CreateWithData(nullptr, size); }

_emsBuf* _emsBuf_CreateWithData(uint8_t* bytes, uint32_t size) {
  // The record comes from the buffers pool and starts with one reference.
  auto* buf = PoolNew<_emsBuf>(PoolKind::kBuffers);
  if (buf == nullptr) return nullptr;
  if (bytes != nullptr) {
    // The caller's bytes are adopted as they are, without rounding the size; the buffer frees them
    // when released.
    buf->data = bytes;
    buf->size = size;
    return buf;
  }
  uint32_t rounded = RoundedSize(size);
  if (rounded > 0) {
    // calloc hands back a zeroed block.
    buf->data = static_cast<uint8_t*>(std::calloc(rounded, 1));
    if (buf->data == nullptr) {
      // On allocation failure the record goes back to the pool, so nothing is held.
      PoolDelete(buf);
      return nullptr;
    }
  }
  buf->size = rounded;
  return buf;
}

_emsBuf* _emsBuf_Copy(const _emsBuf* buf, uint32_t offset, uint32_t size, uint32_t count) {
  // Example: for a 100-byte buffer, offset 90 with count 10 fits but offset 95 does not. The new
  // size may exceed count, and the extra tail stays zeroed.
  if (buf == nullptr || count > size || !Fits(buf->size, offset, count)) return nullptr;
  // Create rounds a size of 1 to 31 up to 32.
  _emsBuf* copy = _emsBuf_Create(size);
  if (copy == nullptr) return nullptr;
  // With count 0 nothing is copied, so a zero-size copy whose data is null is never written.
  if (count > 0) std::memcpy(copy->data, buf->data + offset, count);
  return copy;
}

void _emsBuf_Retain(_emsBuf* buf) {
  if (buf != nullptr) buf->refs.fetch_add(1, std::memory_order_relaxed);
}

void _emsBuf_Release(_emsBuf* buf) {
  if (buf == nullptr) return;
  // fetch_sub returns the old count, so only the caller that takes it from 1 to 0 frees the
  // buffer. acq_rel makes writes by the other holders visible before the free.
  if (buf->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  std::free(buf->data);
  PoolDelete(buf);
}

ems_status _emsBuf_Expand(_emsBuf* buf, uint32_t extra) {
  if (buf == nullptr) return EMS_INVALID_ARG;
  // The sum is taken in 64 bits so that size + extra cannot wrap. Example: size 100 with extra 50
  // gives 150.
  uint64_t want = uint64_t{buf->size} + extra;
  if (want > 0x7FFFFFFF) return EMS_INSUFFICIENT_BUFFER;
  // A request for 0 bytes asks realloc for 1, so a null result still means failure, while the
  // recorded size stays 0. The added bytes are not zeroed.
  auto* grown = static_cast<uint8_t*>(std::realloc(buf->data, want == 0 ? 1 : want));
  if (grown == nullptr) return EMS_NO_MEMORY;
  buf->data = grown;
  buf->size = static_cast<uint32_t>(want);
  return EMS_OK;
}

void _emsBuf_attachData(_emsBuf* buf, uint8_t* bytes, uint32_t size) {
  if (buf == nullptr) return;
  // Re-attaching the same block does not free it.
  if (buf->data != bytes) std::free(buf->data);
  buf->data = bytes;
  buf->size = size;
}

uint8_t* _emsBuf_detachData(_emsBuf* buf) {
  if (buf == nullptr) return nullptr;
  uint8_t* bytes = buf->data;
  // The caller now owns the bytes; a later release passes null to free, which does nothing.
  buf->data = nullptr;
  buf->size = 0;
  return bytes;
}

ems_status _emsBuf_EncodeUByte(_emsBuf* buf, uint32_t* cursor, int tag, uint8_t v) {
  ems_status s = PutTag(buf, cursor, tag, 1, EMS_INSUFFICIENT_BUFFER);
  if (s != EMS_OK) return s;
  buf->data[(*cursor)++] = v;
  return EMS_OK;
}

ems_status _emsBuf_EncodeShort(_emsBuf* buf, uint32_t* cursor, int tag, int16_t v) {
  ems_status s = PutTag(buf, cursor, tag, 2, EMS_INSUFFICIENT_BUFFER);
  if (s != EMS_OK) return s;
  _ems_set_short(buf->data + *cursor, static_cast<uint16_t>(v));
  *cursor += 2;
  return EMS_OK;
}

ems_status _emsBuf_EncodeInt(_emsBuf* buf, uint32_t* cursor, int tag, int32_t v) {
  ems_status s = PutTag(buf, cursor, tag, 4, EMS_INSUFFICIENT_BUFFER);
  if (s != EMS_OK) return s;
  _ems_set_int(buf->data + *cursor, static_cast<uint32_t>(v));
  *cursor += 4;
  return EMS_OK;
}

ems_status _emsBuf_EncodeLong(_emsBuf* buf, uint32_t* cursor, int tag, int64_t v) {
  ems_status s = PutTag(buf, cursor, tag, 8, EMS_INSUFFICIENT_BUFFER);
  if (s != EMS_OK) return s;
  _ems_set_long(buf->data + *cursor, static_cast<uint64_t>(v));
  *cursor += 8;
  return EMS_OK;
}

ems_status _emsBuf_EncodeFloat(_emsBuf* buf, uint32_t* cursor, int tag, float v) {
  ems_status s = PutTag(buf, cursor, tag, 4, EMS_INSUFFICIENT_BUFFER);
  if (s != EMS_OK) return s;
  _ems_set_float(buf->data + *cursor, v);
  *cursor += 4;
  return EMS_OK;
}

ems_status _emsBuf_EncodeDouble(_emsBuf* buf, uint32_t* cursor, int tag, double v) {
  ems_status s = PutTag(buf, cursor, tag, 8, EMS_NO_MEMORY);
  if (s != EMS_OK) return s;
  _ems_set_double(buf->data + *cursor, v);
  *cursor += 8;
  return EMS_OK;
}

ems_status _emsBuf_EncodeVarLong(_emsBuf* buf, uint32_t* cursor, int tag, int64_t v) {
  // The room requested here uses the same thresholds as PutVarLong, so it equals the number of
  // bytes written.
  ems_status s = PutTag(buf, cursor, tag, static_cast<uint64_t>(_ems_GetVarLongSize(v)), EMS_NO_MEMORY);
  if (s != EMS_OK) return s;
  *cursor += static_cast<uint32_t>(wire::PutVarLong(buf->data + *cursor, v));
  return EMS_OK;
}

ems_status _emsBuf_EncodeForcedVarLong(_emsBuf* buf, uint32_t* cursor, int tag, int64_t v, int min_len) {
  uint8_t tmp[9];
  // Encoding into a 9-byte scratch array first gives the exact length for the room check, and an
  // invalid min_len fails before the buffer is touched.
  int n = wire::PutForcedVarLong(tmp, v, min_len);
  if (n < 0) return EMS_INVALID_ARG;
  ems_status s = PutTag(buf, cursor, tag, static_cast<uint64_t>(n), EMS_NO_MEMORY);
  if (s != EMS_OK) return s;
  std::memcpy(buf->data + *cursor, tmp, static_cast<size_t>(n));
  *cursor += static_cast<uint32_t>(n);
  return EMS_OK;
}

ems_status _emsBuf_EncodeTypedLong(_emsBuf* buf, uint32_t* cursor, int tag, int64_t v) {
  // The encoder keeps one byte of room beyond the value.
  int n = _emsBuf_GetTypedLongSize(v);
  ems_status s = PutTag(buf, cursor, tag, static_cast<uint64_t>(n) + 1, EMS_INSUFFICIENT_BUFFER);
  if (s != EMS_OK) return s;
  *cursor += static_cast<uint32_t>(wire::PutTypedLong(buf->data + *cursor, v));
  return EMS_OK;
}

ems_status _emsBuf_EncodeBytes(_emsBuf* buf, uint32_t* cursor, const void* src, uint32_t len) {
  // A null source returns OK and leaves the cursor in place, whatever len says.
  if (src == nullptr) return EMS_OK;
  // Raw bytes never carry a tag.
  ems_status s = PutTag(buf, cursor, -1, len, EMS_INSUFFICIENT_BUFFER);
  if (s != EMS_OK) return s;
  if (len > 0) std::memcpy(buf->data + *cursor, src, len);
  *cursor += len;
  return EMS_OK;
}

ems_status _emsBuf_DecodeUByte(const _emsBuf* buf, uint32_t* cursor, int tag, uint8_t* v) {
  ems_status s = TakeTag(buf, cursor, tag, 1);
  if (s != EMS_OK) return s;
  *v = buf->data[(*cursor)++];
  return EMS_OK;
}

ems_status _emsBuf_DecodeShort(const _emsBuf* buf, uint32_t* cursor, int tag, int16_t* v) {
  ems_status s = TakeTag(buf, cursor, tag, 2);
  if (s != EMS_OK) return s;
  *v = static_cast<int16_t>(_ems_get_short(buf->data + *cursor));
  *cursor += 2;
  return EMS_OK;
}

ems_status _emsBuf_DecodeInt(const _emsBuf* buf, uint32_t* cursor, int tag, int32_t* v) {
  ems_status s = TakeTag(buf, cursor, tag, 4);
  if (s != EMS_OK) return s;
  *v = static_cast<int32_t>(_ems_get_int(buf->data + *cursor));
  *cursor += 4;
  return EMS_OK;
}

ems_status _emsBuf_DecodeLong(const _emsBuf* buf, uint32_t* cursor, int tag, int64_t* v) {
  ems_status s = TakeTag(buf, cursor, tag, 8);
  if (s != EMS_OK) return s;
  *v = static_cast<int64_t>(_ems_get_long(buf->data + *cursor));
  *cursor += 8;
  return EMS_OK;
}

ems_status _emsBuf_DecodeFloat(const _emsBuf* buf, uint32_t* cursor, int tag, float* v) {
  ems_status s = TakeTag(buf, cursor, tag, 4);
  if (s != EMS_OK) return s;
  *v = _ems_get_float(buf->data + *cursor);
  *cursor += 4;
  return EMS_OK;
}

ems_status _emsBuf_DecodeDouble(const _emsBuf* buf, uint32_t* cursor, int tag, double* v) {
  ems_status s = TakeTag(buf, cursor, tag, 8);
  if (s != EMS_OK) return s;
  *v = _ems_get_double(buf->data + *cursor);
  *cursor += 8;
  return EMS_OK;
}

ems_status _emsBuf_DecodeVarLongEx(const _emsBuf* buf, uint32_t* cursor, int tag, uint32_t avail, int64_t* v) {
  // Only the tag, if any, is checked here, because the value's length is known only after its
  // first byte.
  ems_status s = TakeTag(buf, cursor, tag, 0);
  if (s != EMS_OK) return s;
  // avail counts the tag byte, so one is taken off. Example: with a tag and avail 5, the value may
  // use 4 bytes.
  if (tag != -1) {
    if (avail == 0) return EMS_EOF;
    --avail;
  }
  // TakeTag has ensured that the cursor is at most size, so this subtraction cannot wrap. Clamping
  // avail keeps GetVarLong from reading past the buffer.
  uint32_t left = buf->size - *cursor;
  if (avail > left) avail = left;
  uint32_t used = 0;
  s = wire::GetVarLong(buf->data + *cursor, avail, v, &used);
  if (s != EMS_OK) return s;
  *cursor += used;
  return EMS_OK;
}

ems_status _emsBuf_DecodeTypedLong(const _emsBuf* buf, uint32_t* cursor, int tag, int64_t* v) {
  ems_status s = TakeTag(buf, cursor, tag, 1);
  if (s != EMS_OK) return s;
  uint8_t form = buf->data[*cursor];
  // Form bytes 2, 4, 5 and 6 carry 1, 2, 4 and 8 value bytes, matching the forms PutTypedLong
  // writes.
  uint32_t n = form == 2 ? 1 : form == 4 ? 2 : form == 5 ? 4 : form == 6 ? 8 : 0;
  if (n == 0) return EMS_INVALID_TYPE;
  // The form byte is known to be present, so cursor + 1 is at most size here.
  if (!Fits(buf->size, *cursor + 1, n)) return EMS_EOF;
  const uint8_t* p = buf->data + *cursor + 1;
  *v = n == 1 ? p[0] : n == 2 ? _ems_get_short(p) : n == 4 ? int64_t{_ems_get_int(p)} : static_cast<int64_t>(_ems_get_long(p));
  *cursor += 1 + n;
  return EMS_OK;
}

ems_status _emsBuf_DecodeBytes(const _emsBuf* buf, uint32_t* cursor, uint32_t len, const uint8_t** out) {
  ems_status s = TakeTag(buf, cursor, -1, len);
  if (s != EMS_OK) return s;
  *out = buf->data + *cursor;
  *cursor += len;
  return EMS_OK;
}

int _emsBuf_GetUTF8SizeEx(int tag, const char* text, int32_t len) {
  // Example: a 5-byte text with a tag takes 5 + 1 + 1 = 7 bytes; an absent text with a tag takes
  // 2.
  int size = text == nullptr ? 1 : len + _ems_GetVarLongSize(int64_t{len});
  return size + (tag == -1 ? 0 : 1);
}

}  // namespace ems
