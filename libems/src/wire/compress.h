// Compressed blocks of message bodies (zlib format).
//
// A block is the var-long uncompressed length P, the var-long compressed length C, then C bytes.
// The writer keeps a block only when it shrinks the data by more than the two length fields;
// otherwise it leaves the stream as it was and the caller writes the plain form. The reader
// refuses an uncompressed length above kEmsMaxUncompressedBodySize before allocating anything.
//
// Thread-safety: none beyond the stream's; zlib calls are reentrant.
#ifndef EMS_WIRE_COMPRESS_H_
#define EMS_WIRE_COMPRESS_H_

#include "wire/stream.h"

namespace ems {

// Whether a block of `packed` bytes is worth sending for `plain` bytes whose length fields take
// `width` bytes each: it must save more than the two length fields.
bool _emsStream_compressionPays(uint64_t packed, uint64_t plain, int width);

// Tries the block for `len` bytes at the stream's cursor. `*compressed` tells whether it was kept.
// EMS_INVALID_ARG for a negative length or a null flag; EMS_NO_MEMORY, EMS_INSUFFICIENT_BUFFER or
// EMS_CORRUPT_MSG for zlib failures.
ems_status _emsStream_writeCompressed(_emsStream* s, const uint8_t* bytes, int32_t len, bool* compressed);

// Reads a block at the cursor into a new buffer that reads like an uncompressed body section:
// 4 bytes holding the length, then the bytes. With `keep_length` the encoded var-long P stays in
// front of the decompressed bytes and the leading length counts it too (bytes and object bodies).
// EMS_EOF when C runs past the data; EMS_CORRUPT_MSG for a bad or oversized block.
ems_status _emsStream_readCompressedEx(_emsStream* s, bool keep_length, _emsBuf** out);
inline ems_status _emsStream_readCompressed(_emsStream* s, _emsBuf** out) {
  return _emsStream_readCompressedEx(s, false, out);
}

}  // namespace ems

#endif  // EMS_WIRE_COMPRESS_H_
