/*
 * Writes and reads zlib-compressed body blocks on an _emsStream. The writer lays down the
 * uncompressed length, a zeroed placeholder for the compressed length and a zeroed reserve. It
 * then compresses straight into the stream and either back-fills the length and keeps the block,
 * or rewinds to where it began. The reader bounds both lengths before allocating, then inflates
 * into a new buffer laid out like a plain body section.
 */
#include "wire/compress.h"

#include <zlib.h>

#include <cstring>

#include "wire/byte_order.h"
#include "wire/limits.h"

namespace ems {

namespace {

// Z_MEM_ERROR and Z_BUF_ERROR keep their meaning; every other zlib code, bad input data included,
// is reported as a corrupt message.
ems_status FromZlib(int rc) {
  if (rc == Z_MEM_ERROR) return EMS_NO_MEMORY;
  if (rc == Z_BUF_ERROR) return EMS_INSUFFICIENT_BUFFER;
  return EMS_CORRUPT_MSG;
}

}  // namespace

// Example: with width 2, a 100-byte block pays for 110 plain bytes (102 < 110) but not for 102
// plain bytes.
bool _emsStream_compressionPays(uint64_t packed, uint64_t plain, int width) {
  return packed > 0 && packed + 2u * static_cast<uint64_t>(width) < plain;
}

ems_status _emsStream_writeCompressed(_emsStream* s, const uint8_t* bytes, int32_t len, bool* compressed) {
  if (len < 0 || compressed == nullptr || s == nullptr) return EMS_INVALID_ARG;
  *compressed = false;
  if (bytes == nullptr || len == 0) return EMS_OK;
  const uint32_t start = s->pos;
  const int width = _ems_GetVarLongSize(len);
  ems_status st = _emsStream_writeVarLong(s, len);
  // The placeholder takes P's width so that C can later be written into those same bytes without
  // moving the data behind it.
  if (st == EMS_OK) st = _emsStream_writeForcedVarLong(s, 0, width);
  if (st != EMS_OK) {
    s->pos = start;
    return st;
  }
  // Offsets rather than pointers are kept, because skipWrite may reallocate the buffer.
  const uint32_t field = s->pos - static_cast<uint32_t>(width);
  // The reserve is len plus 0.1% plus 268 bytes; for 1000 bytes it is 1001 + 268 = 1269.
  const uLongf room = static_cast<uLongf>(static_cast<uint64_t>(len) * 1001 / 1000 + 268);
  st = _emsStream_skipWrite(s, static_cast<uint32_t>(room));
  if (st != EMS_OK) {
    s->pos = start;
    return st;
  }
  const uint32_t data = field + static_cast<uint32_t>(width);
  uLongf out_len = room;
  // buffer->data is read only after skipWrite, so it addresses the grown buffer.
  int rc = compress(s->buffer->data + data, &out_len, bytes, static_cast<uLong>(len));
  if (rc != Z_OK) {
    s->pos = start;
    return FromZlib(rc);
  }
  if (_emsStream_compressionPays(out_len, static_cast<uint64_t>(len), width)) {
    uint8_t tmp[9];
    wire::PutForcedVarLong(tmp, static_cast<int64_t>(out_len), width);
    std::memcpy(s->buffer->data + field, tmp, static_cast<size_t>(width));
    s->pos = data + static_cast<uint32_t>(out_len);
    *compressed = true;
    return EMS_OK;
  }
  // The stream rewinds to start. The bytes written past it stay in the buffer until the caller's
  // plain form overwrites them.
  s->pos = start;
  return EMS_OK;
}

ems_status _emsStream_readCompressedEx(_emsStream* s, bool keep_length, _emsBuf** out) {
  if (s == nullptr || out == nullptr) return EMS_INVALID_ARG;
  *out = nullptr;
  const uint32_t start = s->pos;
  int64_t plain;
  int64_t packed;
  ems_status st = _emsStream_readVarLong(s, &plain);
  if (st != EMS_OK) return st;
  const uint32_t plain_width = s->pos - start;
  st = _emsStream_readVarLong(s, &packed);
  if (st != EMS_OK) return st;
  if (packed < 0 || static_cast<uint64_t>(packed) > _emsStream_remaining(s)) return EMS_EOF;
  if (plain < 0 || static_cast<uint64_t>(plain) > kEmsMaxUncompressedBodySize) return EMS_CORRUPT_MSG;
  const uint32_t prefix = keep_length ? plain_width : 0;
  const uint32_t total = 4 + prefix + static_cast<uint32_t>(plain);
  _emsBuf* buf = _emsBuf_Create(total);
  if (buf == nullptr) return EMS_NO_MEMORY;
  // Example: with keep_length, P = 500 and a 2-byte P field, total is 4 + 2 + 500 = 506 and the
  // leading length is 502.
  _ems_set_int(buf->data, prefix + static_cast<uint32_t>(plain));
  if (keep_length) std::memcpy(buf->data + 4, s->buffer->data + start, plain_width);
  uLongf out_len = static_cast<uLongf>(plain);
  int rc = Z_OK;
  // When both lengths are zero nothing is inflated; out_len stays 0 and so matches P.
  if (plain > 0 || packed > 0) {
    rc = uncompress(buf->data + 4 + prefix, &out_len, s->buffer->data + s->pos, static_cast<uLong>(packed));
  }
  if (rc != Z_OK) {
    _emsBuf_Release(buf);
    return FromZlib(rc);
  }
  // Inflated data shorter than the announced P counts as corruption.
  if (out_len != static_cast<uLongf>(plain)) {
    _emsBuf_Release(buf);
    return EMS_CORRUPT_MSG;
  }
  s->pos += static_cast<uint32_t>(packed);
  buf->size = total;  // a small body's buffer is rounded up; readers see only the block
  *out = buf;
  return EMS_OK;
}

}  // namespace ems
