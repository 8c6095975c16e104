// Typed values: one tag byte, then the value in the form of its tag. Used for message properties,
// map fields and stream elements.
#include <cstdlib>
#include <cstring>

#include "msg/msg.h"
#include "wire/buf.h"
#include "wire/byte_order.h"
#include "wire/limits.h"

namespace ems {

namespace {

// Writes the total byte length as a var-long, then each element with its typed writer; with 4-byte
// elements, 3 elements give a length of 12. The product is taken in 64 bits so it cannot overflow.
// The first failed write ends the loop, and any tag other than the first four is written as
// doubles.
ems_status WriteArray(_emsStream* s, const _emsMsgPOF* pof) {
  const int elem = _emsStream_getArrayElementSize(pof->type);
  const int64_t bytes = int64_t{pof->dataSize} * elem;
  ems_status st = _emsStream_writeVarLong(s, bytes);
  const auto* p = static_cast<const uint8_t*>(pof->data.ptr);
  for (int32_t i = 0; i < pof->dataSize && st == EMS_OK; ++i) {
    switch (pof->type) {
      case kTagShortArray: st = _emsStream_writeShort(s, reinterpret_cast<const int16_t*>(p)[i]); break;
      case kTagIntArray: st = _emsStream_writeInt(s, reinterpret_cast<const int32_t*>(p)[i]); break;
      case kTagLongArray: st = _emsStream_writeLong(s, reinterpret_cast<const int64_t*>(p)[i]); break;
      case kTagFloatArray: st = _emsStream_writeFloat(s, reinterpret_cast<const float*>(p)[i]); break;
      default: st = _emsStream_writeDouble(s, reinterpret_cast<const double*>(p)[i]); break;
    }
  }
  return st;
}

ems_status ReadArray(_emsStream* s, uint8_t tag, _emsMsgPOF* pof) {
  int64_t bytes;
  ems_status st = _emsStream_readVarLong(s, &bytes);
  if (st != EMS_OK) return st;
  // The declared length is checked against the unread bytes before anything is allocated. A bad
  // length therefore fails with EMS_EXCEPTION and leaves the position unchanged.
  if (bytes < 0 || static_cast<uint64_t>(bytes) > _emsStream_remaining(s)) return EMS_EXCEPTION;
  const int elem = _emsStream_getArrayElementSize(tag);
  // Integer division drops a trailing partial element: with 10 bytes and 4-byte elements the count
  // is 2, yet the position still advances by all 10.
  const auto count = static_cast<int32_t>(bytes / elem);
  // A zero count still allocates one byte, so an empty array gets a non-null pointer.
  void* out = std::malloc(count == 0 ? 1 : static_cast<size_t>(count) * static_cast<size_t>(elem));
  if (out == nullptr) return EMS_NO_MEMORY;
  const uint8_t* in = s->buffer->data + s->pos;
  for (int32_t i = 0; i < count; ++i) {
    const uint8_t* e = in + static_cast<size_t>(i) * static_cast<size_t>(elem);
    switch (tag) {
      case kTagShortArray: static_cast<int16_t*>(out)[i] = static_cast<int16_t>(_ems_get_short(e)); break;
      case kTagIntArray: static_cast<int32_t*>(out)[i] = static_cast<int32_t>(_ems_get_int(e)); break;
      case kTagLongArray: static_cast<int64_t*>(out)[i] = static_cast<int64_t>(_ems_get_long(e)); break;
      case kTagFloatArray: static_cast<float*>(out)[i] = _ems_get_float(e); break;
      default: static_cast<double*>(out)[i] = _ems_get_double(e); break;
    }
  }
  // The position moves, and the value is filled in, only after every element has been decoded.
  s->pos += static_cast<uint32_t>(bytes);
  pof->type = tag;
  pof->data.ptr = out;
  pof->dataSize = count;
  return EMS_OK;
}

ems_status ReadNested(_emsStream* s, uint8_t tag, _emsMsgPOF* pof, int depth, bool* wired) {
  // Each nested body is read with depth + 1, so maps nested inside maps fail with EMS_EXCEPTION
  // once kEmsMaxNestingDepth is reached.
  if (depth >= kEmsMaxNestingDepth) return EMS_EXCEPTION;
  emsMsgRecord* nested = nullptr;
  ems_status st = _emsMsg_createWithType(&nested, tag == kTagMapMsg ? kFrameMapMsg : kFrameStreamMsg);
  if (st != EMS_OK) return st;
  st = _emsMsg_readBody(nested, s, false, depth + 1);
  // On failure the nested record is released and the value is left as it was.
  if (st != EMS_OK) {
    _emsMsg_release(nested);
    return st;
  }
  pof->type = tag;
  pof->data.ptr = nested;
  if (nested->bodyRefWireCount > 0) {
    // The nested values point into the same received bytes as their container.
    pof->wireFlags |= kPofWireValue;
    *wired = true;
  }
  return EMS_OK;
}

// A string value (after its tag).
ems_status ReadStringValue(_emsStream* s, _emsMsgPOF* pof, bool* wired) {
  const char* text;
  int32_t size;
  bool ref;
  ems_status st = _emsStream_readString(s, &text, &size, &ref);
  if (st != EMS_OK) return st;
  if (text == nullptr) {
    pof->type = kTagNull;  // an absent string is a null value
    return EMS_OK;
  }
  pof->type = kTagString;
  pof->data.ptr = text;
  pof->dataSize = size;
  // A string that points into the received bytes marks both the value's wire flags and the
  // caller's wired flag.
  if (ref) {
    pof->wireFlags |= kPofWireValue;
    *wired = true;
  }
  return EMS_OK;
}

// The tag and a value of fixed size, stored at `p`; returns the byte count.
int PutScalar(uint8_t* p, const _emsMsgPOF* pof) {
  // The value follows the tag in wire byte order. The returned count is 1 plus the value's size,
  // from 2 for a boolean to 9 for a long or double; null writes only the tag and returns 1.
  p[0] = pof->type;
  switch (pof->type) {
    case kTagBoolean: p[1] = pof->data.b ? 1 : 0; return 2;
    case kTagByte: p[1] = static_cast<uint8_t>(pof->data.i8); return 2;
    case kTagChar: _ems_set_short(p + 1, pof->data.ch); return 3;
    case kTagShort: _ems_set_short(p + 1, static_cast<uint16_t>(pof->data.i16)); return 3;
    case kTagInt: _ems_set_int(p + 1, static_cast<uint32_t>(pof->data.i32)); return 5;
    case kTagLong: _ems_set_long(p + 1, static_cast<uint64_t>(pof->data.i64)); return 9;
    case kTagFloat: _ems_set_float(p + 1, pof->data.f); return 5;
    case kTagDouble: _ems_set_double(p + 1, pof->data.d); return 9;
    default: return 1;  // null
  }
}

}  // namespace

ems_status _emsStream_writeObject(_emsStream* s, const _emsMsgPOF* pof) {
  // Tags above kTagStreamMsg are refused, and so is kTagVarLong, which _emsStream_readObject
  // accepts but this writer never produces.
  if (pof->type > kTagStreamMsg || pof->type == kTagVarLong) return EMS_EXCEPTION;
  // Every tag up to kTagDouble is a fixed-size scalar. Nine bytes are reserved, the most PutScalar
  // writes, and the lambda reports how many it used.
  if (pof->type <= kTagDouble) return _emsStream_put(s, 9, [&](uint8_t* p) { return PutScalar(p, pof); });
  if (pof->type == kTagString) {
    // dataSize counts the terminating NUL, so a string "abc" stored with dataSize 4 writes 3
    // bytes.
    return _emsStream_writeTaggedString(s, kTagString, static_cast<const char*>(pof->data.ptr),
                                        static_cast<size_t>(pof->dataSize - 1));
  }
  ems_status st = _emsStream_writeByte(s, pof->type);
  if (st != EMS_OK) return st;
  switch (pof->type) {
    case kTagBytes: return _emsStream_writeBytes(s, pof->data.ptr, pof->dataSize);
    case kTagMapMsg:
    case kTagStreamMsg: {
      auto* nested = static_cast<emsMsgRecord*>(const_cast<void*>(pof->data.ptr));
      if (!_emsMsg_isValid(nested)) return EMS_INVALID_MSG;
      // The length prefix is unknown until the body is written, so a 4-byte zero goes first and is
      // patched afterwards. With the slot at 100 and the body ending at 150, the length is 150 -
      // 100 - 4 = 46. The compressed flag is not used.
      const uint32_t at = s->pos;
      st = _emsStream_writeInt(s, 0);
      if (st != EMS_OK) return st;
      bool compressed = false;
      st = _emsMsg_writeBody(nested, s, false, &compressed);
      if (st != EMS_OK) return st;
      return _emsStream_writeIntAt(s, at, static_cast<int32_t>(s->pos - at - 4));
    }
    default: return WriteArray(s, pof);
  }
}

ems_status _emsStream_readNamedObject(_emsStream* s, int depth, _emsMsgPOF** out) {
  *out = nullptr;
  _emsMsgPOF* pof = _emsMsgPOF_create();
  if (pof == nullptr) return EMS_NO_MEMORY;
  const char* name;
  int32_t size;
  bool name_ref;
  ems_status st = _emsStream_readString(s, &name, &size, &name_ref);
  // A named value must have a name; a null one fails as EMS_EXCEPTION.
  if (st == EMS_OK && name == nullptr) st = EMS_EXCEPTION;
  if (st == EMS_OK) {
    _emsMsgPOF_setReadName(pof, name, size, name_ref);
    bool wired = false;
    // The wired flag is not passed on. A value that points into the received bytes is still marked
    // in its own wire flags.
    st = _emsStream_readObject(s, pof, depth, &wired);
  }
  if (st != EMS_OK) {
    _emsMsgPOF_destroy(pof);
    return st;
  }
  *out = pof;
  return EMS_OK;
}

ems_status _emsStream_readObject(_emsStream* s, _emsMsgPOF* pof, int depth, bool* wired) {
  uint8_t tag;
  ems_status st = _emsStream_readUnsignedByte(s, &tag);
  if (st != EMS_OK) return st;
  // Strings first: most values are.
  if (tag == kTagString) return ReadStringValue(s, pof, wired);
  switch (tag) {
    case kTagNull: pof->type = kTagNull; return EMS_OK;
    case kTagBoolean: {
      bool b;
      st = _emsStream_readBoolean(s, &b);
      if (st == EMS_OK) _emsMsgPOF_setScalar(pof, tag, b ? 1 : 0);
      return st;
    }
    case kTagByte: {
      int8_t v;
      st = _emsStream_readByte(s, &v);
      if (st == EMS_OK) _emsMsgPOF_setScalar(pof, tag, v);
      return st;
    }
    case kTagChar: {
      uint16_t v;
      st = _emsStream_readChar(s, &v);
      if (st == EMS_OK) _emsMsgPOF_setScalar(pof, tag, v);
      return st;
    }
    case kTagShort: {
      int16_t v;
      st = _emsStream_readShort(s, &v);
      if (st == EMS_OK) _emsMsgPOF_setScalar(pof, tag, v);
      return st;
    }
    case kTagInt: {
      int32_t v;
      st = _emsStream_readInt(s, &v);
      if (st == EMS_OK) _emsMsgPOF_setScalar(pof, tag, v);
      return st;
    }
    case kTagLong: {
      int64_t v;
      st = _emsStream_readLong(s, &v);
      if (st == EMS_OK) _emsMsgPOF_setScalar(pof, tag, v);
      return st;
    }
    case kTagFloat: {
      float v;
      st = _emsStream_readFloat(s, &v);
      if (st == EMS_OK) _emsMsgPOF_setFloat(pof, v);
      return st;
    }
    case kTagDouble: {
      double v;
      st = _emsStream_readDouble(s, &v);
      if (st == EMS_OK) _emsMsgPOF_setDouble(pof, v);
      return st;
    }
    case kTagBytes: {
      const uint8_t* bytes;
      int32_t size;
      bool ref;
      st = _emsStream_readBytes(s, &bytes, &size, &ref);
      if (st != EMS_OK) return st;
      // A null byte array becomes a null value, the same as a null string.
      if (bytes == nullptr) {
        pof->type = kTagNull;
        return EMS_OK;
      }
      pof->type = kTagBytes;
      pof->data.ptr = bytes;
      pof->dataSize = size;
      if (ref) {
        pof->wireFlags |= kPofWireValue;
        *wired = true;
      }
      return EMS_OK;
    }
    case kTagMapMsg:
    case kTagStreamMsg:
      return ReadNested(s, tag, pof, depth, wired);
    case kTagShortArray: case kTagIntArray: case kTagLongArray: case kTagFloatArray: case kTagDoubleArray:
      return ReadArray(s, tag, pof);
    case kTagVarLong: {
      int64_t v;
      st = _emsStream_readVarLong(s, &v);
      if (st == EMS_OK) _emsMsgPOF_setScalar(pof, kTagVarLong, v);
      return st;
    }
    default:
      return EMS_EXCEPTION;
  }
}

// Moves past one value without decoding it, using the length forms the writer produces. Fixed-size
// scalars set fixed and are checked together at the end.
ems_status _emsStream_skipObject(_emsStream* s) {
  uint8_t tag;
  ems_status st = _emsStream_readUnsignedByte(s, &tag);
  if (st != EMS_OK) return st;
  uint32_t fixed = 0;
  switch (tag) {
    case kTagNull: return EMS_OK;
    case kTagBoolean: case kTagByte: fixed = 1; break;
    case kTagChar: case kTagShort: fixed = 2; break;
    case kTagInt: case kTagFloat: fixed = 4; break;
    case kTagLong: case kTagDouble: fixed = 8; break;
    case kTagString: {
      int64_t len;
      st = _emsStream_readVarLong(s, &len);
      // A string length of -1 marks a null string with nothing after it, so the skip succeeds
      // there. A length beyond the unread bytes fails with EMS_EOF.
      if (st != EMS_OK || len == -1) return st;
      if (len < 0 || static_cast<uint64_t>(len) > _emsStream_remaining(s)) return EMS_EOF;
      s->pos += static_cast<uint32_t>(len);
      return EMS_OK;
    }
    case kTagBytes: return _emsStream_skipBytes(s);
    case kTagMapMsg:
    case kTagStreamMsg: {
      int32_t len;
      st = _emsStream_readInt(s, &len);
      if (st != EMS_OK) return st;
      // Nested messages carry the 4-byte length written by _emsStream_writeObject. A negative
      // length fails with EMS_EXCEPTION; one past the data fails with EMS_EOF.
      if (len < 0) return EMS_EXCEPTION;
      if (static_cast<uint32_t>(len) > _emsStream_remaining(s)) return EMS_EOF;
      s->pos += static_cast<uint32_t>(len);
      return EMS_OK;
    }
    case kTagShortArray: case kTagIntArray: case kTagLongArray: case kTagFloatArray: case kTagDoubleArray: {
      int64_t len;
      st = _emsStream_readVarLong(s, &len);
      if (st != EMS_OK) return st;
      // Arrays that run past the data fail with EMS_EXCEPTION, unlike strings and nested messages.
      if (len < 0 || static_cast<uint64_t>(len) > _emsStream_remaining(s)) return EMS_EXCEPTION;
      s->pos += static_cast<uint32_t>(len);
      return EMS_OK;
    }
    case kTagVarLong: {
      int64_t v;
      return _emsStream_readVarLong(s, &v);
    }
    default:
      return EMS_EXCEPTION;
  }
  // A scalar that does not fit in the unread bytes fails with EMS_MSG_EOF, with the position left
  // just after the tag.
  if (_emsStream_remaining(s) < fixed) return EMS_MSG_EOF;
  s->pos += fixed;
  return EMS_OK;
}

// Counts the bytes _emsStream_writeObject produces: 1 for the tag, plus the name when asked, plus
// the value's encoded size. Null, var-long and any other tag add nothing beyond the tag.
int64_t _emsMsgPOF_getWireSize(const _emsMsgPOF* pof, bool with_name) {
  int64_t size = 1;
  if (with_name && pof->name != nullptr) size += _emsBuf_GetUTF8SizeEx(-1, pof->name, pof->nameLen);
  switch (pof->type) {
    case kTagBoolean: case kTagByte: return size + 1;
    case kTagChar: case kTagShort: return size + 2;
    case kTagInt: case kTagFloat: return size + 4;
    case kTagLong: case kTagDouble: return size + 8;
    case kTagString: return size + _emsBuf_GetUTF8SizeEx(-1, static_cast<const char*>(pof->data.ptr), pof->dataSize);
    case kTagBytes: return size + _ems_GetVarLongSize(pof->dataSize) + pof->dataSize;
    case kTagMapMsg:
    case kTagStreamMsg:
      // Nested messages count the 4-byte length slot plus their body size.
      return size + 4 + _getBodyWireSize(static_cast<emsMsgRecord*>(const_cast<void*>(pof->data.ptr)));
    case kTagShortArray: case kTagIntArray: case kTagLongArray: case kTagFloatArray: case kTagDoubleArray: {
      int64_t bytes = int64_t{pof->dataSize} * _emsStream_getArrayElementSize(pof->type);
      // Matches WriteArray: the size of the var-long length plus the length itself; 3 elements of
      // 4 bytes give the var-long size of 12, plus 12.
      return size + _ems_GetVarLongSize(bytes) + bytes;
    }
    default: return size;
  }
}

}  // namespace ems
