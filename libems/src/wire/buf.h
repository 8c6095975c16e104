// Reference-counted byte buffer and the encoders and decoders of the EMS wire's primitive forms.
//
// An `_emsBuf` owns its bytes (unless they were detached) and is shared by reference count: the
// last `_emsBuf_Release` frees it. The primitive encoders and decoders work on a buffer and a
// cursor (a byte offset) that they advance; every one checks the room or the bytes left before it
// touches memory. With tag -1 only the value is written or read; any other tag puts one tag byte
// in front of the value, which the decoder checks (EMS_INVALID_TYPE when it differs).
//
// Thread-safety: the reference count is atomic; the bytes are not guarded, one writer at a time.
#ifndef EMS_WIRE_BUF_H_
#define EMS_WIRE_BUF_H_

#include <atomic>
#include <cstdint>

#include "ems/status.h"
#include "wire/byte_order.h"

namespace ems {

struct _emsBuf {
  uint8_t* data = nullptr;
  uint32_t size = 0;
  std::atomic<int32_t> refs{1};
};

// A new buffer of `size` bytes (1 to 31 are raised to 32; 0 gives a buffer without bytes).
// Null when memory is short.
_emsBuf* _emsBuf_Create(uint32_t size);
// A buffer that takes over `bytes` (allocated with malloc) of `size` bytes; with null bytes a fresh
// zeroed block of that size. Null when memory is short.
_emsBuf* _emsBuf_CreateWithData(uint8_t* bytes, uint32_t size);
// A new buffer of `size` bytes holding `count` bytes copied from `offset` of `buf`.
// Null when the range lies outside `buf`, `count` > `size`, or memory is short.
_emsBuf* _emsBuf_Copy(const _emsBuf* buf, uint32_t offset, uint32_t size, uint32_t count);
void _emsBuf_Retain(_emsBuf* buf);
// Drops one reference; the last frees the bytes and the record.
void _emsBuf_Release(_emsBuf* buf);
// Reallocates to `size + extra` bytes (EMS_INSUFFICIENT_BUFFER past 2^31-1, EMS_NO_MEMORY).
ems_status _emsBuf_Expand(_emsBuf* buf, uint32_t extra);
// Gives the buffer other bytes (malloc'd; the old ones are freed) / takes the bytes away.
void _emsBuf_attachData(_emsBuf* buf, uint8_t* bytes, uint32_t size);
uint8_t* _emsBuf_detachData(_emsBuf* buf);

// Primitive encoders: EMS_INSUFFICIENT_BUFFER when the value does not fit in `size`
// (EMS_NO_MEMORY for the double and var-long encoders).
ems_status _emsBuf_EncodeUByte(_emsBuf* buf, uint32_t* cursor, int tag, uint8_t v);
ems_status _emsBuf_EncodeShort(_emsBuf* buf, uint32_t* cursor, int tag, int16_t v);
ems_status _emsBuf_EncodeInt(_emsBuf* buf, uint32_t* cursor, int tag, int32_t v);
ems_status _emsBuf_EncodeLong(_emsBuf* buf, uint32_t* cursor, int tag, int64_t v);
ems_status _emsBuf_EncodeFloat(_emsBuf* buf, uint32_t* cursor, int tag, float v);
ems_status _emsBuf_EncodeDouble(_emsBuf* buf, uint32_t* cursor, int tag, double v);
ems_status _emsBuf_EncodeVarLong(_emsBuf* buf, uint32_t* cursor, int tag, int64_t v);
// The var-long of `v` written in at least `min_len` bytes (a wider form when the value needs it).
ems_status _emsBuf_EncodeForcedVarLong(_emsBuf* buf, uint32_t* cursor, int tag, int64_t v, int min_len);
ems_status _emsBuf_EncodeTypedLong(_emsBuf* buf, uint32_t* cursor, int tag, int64_t v);
// Copies `len` raw bytes; a null source writes nothing.
ems_status _emsBuf_EncodeBytes(_emsBuf* buf, uint32_t* cursor, const void* src, uint32_t len);

// Primitive decoders: EMS_EOF when the bytes end first.
ems_status _emsBuf_DecodeUByte(const _emsBuf* buf, uint32_t* cursor, int tag, uint8_t* v);
ems_status _emsBuf_DecodeShort(const _emsBuf* buf, uint32_t* cursor, int tag, int16_t* v);
ems_status _emsBuf_DecodeInt(const _emsBuf* buf, uint32_t* cursor, int tag, int32_t* v);
ems_status _emsBuf_DecodeLong(const _emsBuf* buf, uint32_t* cursor, int tag, int64_t* v);
ems_status _emsBuf_DecodeFloat(const _emsBuf* buf, uint32_t* cursor, int tag, float* v);
ems_status _emsBuf_DecodeDouble(const _emsBuf* buf, uint32_t* cursor, int tag, double* v);
// `avail` bytes from the cursor may be used (at most what the buffer holds).
ems_status _emsBuf_DecodeVarLongEx(const _emsBuf* buf, uint32_t* cursor, int tag, uint32_t avail, int64_t* v);
ems_status _emsBuf_DecodeTypedLong(const _emsBuf* buf, uint32_t* cursor, int tag, int64_t* v);
// Points `out` at `len` bytes in place and advances.
ems_status _emsBuf_DecodeBytes(const _emsBuf* buf, uint32_t* cursor, uint32_t len, const uint8_t** out);

// Sizes on the wire.
inline int _ems_GetVarLongSize(int64_t v) {
  const auto u = static_cast<uint64_t>(v);
  if (v == -1 || u <= 0x7F) return 1;
  if (u <= 0x3FFF) return 2;
  if (u <= 0x1FFFFFFF) return 4;
  return 1 + (8 - __builtin_clzll(u) / 8);  // the marker byte and the significant bytes
}
inline int _emsBuf_GetTypedLongSize(int64_t v) {
  const auto u = static_cast<uint64_t>(v);
  if (u < 256) return 2;
  if (u <= 0xFFFF) return 3;
  if (u <= 0xFFFFFFFF) return 5;
  return 9;
}
// A string field: length + its var-long size, or 1 for an absent text; plus 1 with a tag byte.
int _emsBuf_GetUTF8SizeEx(int tag, const char* text, int32_t len);

// The raw span forms behind the buffer functions, used by the stream layer.
namespace wire {
// Writes the var-long of `v` into `out` (room for _ems_GetVarLongSize(v) bytes); returns the byte
// count. Short forms are written here; the long form is PutLongVarLong.
int PutLongVarLong(uint8_t* out, uint64_t u);
inline int PutVarLong(uint8_t* out, int64_t v) {
  const auto u = static_cast<uint64_t>(v);
  if (v == -1) {
    out[0] = 0xF0;
    return 1;
  }
  if (u <= 0x7F) {
    out[0] = static_cast<uint8_t>(u);
    return 1;
  }
  if (u <= 0x3FFF) {
    _ems_set_short(out, static_cast<uint16_t>(0x8000 | u));
    return 2;
  }
  if (u <= 0x1FFFFFFF) {
    _ems_set_int(out, static_cast<uint32_t>(0xC0000000u | u));
    return 4;
  }
  return PutLongVarLong(out, u);
}
// Forced var-long into `out` (at least 9 bytes of room); returns the byte count or -1 when
// `min_len` is outside 1..9.
int PutForcedVarLong(uint8_t* out, int64_t v, int min_len);
// Decodes a var-long from at most `avail` bytes; sets `used`. EMS_EOF when it runs past them,
// EMS_EXCEPTION for a length byte above 8.
inline ems_status GetVarLong(const uint8_t* in, uint32_t avail, int64_t* v, uint32_t* used) {
  if (avail < 1) return EMS_EOF;
  const uint8_t b = in[0];
  if (b < 0x80) {
    *v = b;
    *used = 1;
    return EMS_OK;
  }
  if (b == 0xF0) {
    *v = -1;
    *used = 1;
    return EMS_OK;
  }
  if ((b & 0xC0) == 0x80) {
    if (avail < 2) return EMS_EOF;
    *v = _ems_get_short(in) & 0x3FFF;
    *used = 2;
    return EMS_OK;
  }
  if ((b & 0xE0) == 0xC0) {
    if (avail < 4) return EMS_EOF;
    *v = _ems_get_int(in) & 0x1FFFFFFF;
    *used = 4;
    return EMS_OK;
  }
  const uint32_t n = b & 0x0F;
  if (n > 8) return EMS_EXCEPTION;
  if (avail - 1 < n) return EMS_EOF;
  uint64_t u = 0;
  for (uint32_t i = 0; i < n; ++i) u = (u << 8) | in[1 + i];
  *v = static_cast<int64_t>(u);
  *used = n + 1;
  return EMS_OK;
}
// Writes the typed long (form tag and value); returns the byte count (2, 3, 5 or 9).
inline int PutTypedLong(uint8_t* out, int64_t v) {
  const auto u = static_cast<uint64_t>(v);
  if (u < 256) {
    out[0] = 2;
    out[1] = static_cast<uint8_t>(u);
    return 2;
  }
  if (u <= 0xFFFF) {
    out[0] = 4;
    _ems_set_short(out + 1, static_cast<uint16_t>(u));
    return 3;
  }
  if (u <= 0xFFFFFFFF) {
    out[0] = 5;
    _ems_set_int(out + 1, static_cast<uint32_t>(u));
    return 5;
  }
  out[0] = 6;
  _ems_set_long(out + 1, u);
  return 9;
}
}  // namespace wire

}  // namespace ems

#endif  // EMS_WIRE_BUF_H_
