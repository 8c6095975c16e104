/*
 * Implements property-or-field records and the name-keyed map that holds them. Every value setter
 * first drops the current value through FreeValue, which frees only what ReleaseValue finds owned
 * according to wireFlags and dataIsReferenced, and then stores the new value. Getters convert the
 * stored tag into the requested type or fail through ConversionFailed; getString caches converted
 * text in asString. Every name change goes through SetKey, so keyLen and keySig always match the
 * current name. _emsMsgPOFMap relies on these two fields to filter by signature before comparing
 * bytes: it scans linearly from next_ while small and builds a hash index once it reaches
 * kIndexFrom records.
 */
#include "msg/pof.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/error.h"
#include "msg/msg.h"
#include "containers/pool.h"
#include "wire/stream.h"

namespace ems {

namespace {

// Frees what the record owns of its value and its cached text (the fields keep their contents).
void ReleaseValue(_emsMsgPOF* pof) {
  // Nested messages are released whatever the ownership flags say. Text, bytes and arrays are
  // freed only when they are not null, not in a wire copy and not the caller's.
  if (pof->type == kTagMapMsg || pof->type == kTagStreamMsg) {
    _emsMsg_release(static_cast<emsMsgRecord*>(const_cast<void*>(pof->data.ptr)));
  } else if ((pof->type == kTagString || pof->type == kTagBytes || (pof->type >= kTagShortArray && pof->type <= kTagDoubleArray)) &&
             !(pof->wireFlags & kPofWireValue) && !pof->dataIsReferenced && pof->data.ptr != nullptr) {
    std::free(const_cast<void*>(pof->data.ptr));
  }
  // The cached text form is owned by the record whatever the value's origin.
  if (pof->asString != nullptr) std::free(pof->asString);
}

// Frees the value and makes the record a null value.
void FreeValue(_emsMsgPOF* pof) {
  ReleaseValue(pof);
  // Clearing the wire and reference marks matters because the next setter stores an owned value,
  // and ReleaseValue must not later treat that value as borrowed.
  pof->wireFlags &= static_cast<uint8_t>(~kPofWireValue);
  pof->dataIsReferenced = false;
  pof->data.ptr = nullptr;
  // i64 is an 8-byte member, so writing it last zeroes the whole union, whichever member was used
  // before.
  pof->data.i64 = 0;
  pof->dataSize = 0;
  pof->type = kTagNull;
  // ReleaseValue already freed asString, so the pointer must be cleared or the next release would
  // free it again.
  pof->asString = nullptr;
}

// The signature of a name of `len` bytes: its length and first (up to) 8 bytes, mixed.
uint32_t KeySig(const char* name, size_t len) {
  // Short names are packed byte by byte into the low bytes; names of 8 or more bytes use a raw
  // 8-byte load. Only the length and the first 8 bytes feed the signature, so two 20-byte names
  // sharing their first 8 bytes collide, and SameKey must still compare every byte.
  uint64_t head = 0;
  if (len >= 8) {
    std::memcpy(&head, name, 8);
  } else {
    for (size_t i = 0; i < len; ++i) head |= uint64_t{static_cast<uint8_t>(name[i])} << (8 * i);
  }
  // XOR with the length separates names whose first bytes agree but whose lengths differ.
  // Multiplying by the odd 64-bit constant spreads those bits, and the high 32 bits of the product
  // are kept.
  return static_cast<uint32_t>(((head ^ len) * 0x9E3779B97F4A7C15ULL) >> 32);
}

// Whether `n` bytes at `a` and `b` are equal; names are short, so this stays inline.
bool SameBytes(const char* a, const char* b, size_t n) {
  // Whole 8-byte words are compared first, then the remaining 0 to 7 bytes one at a time; memcpy
  // avoids unaligned reads.
  for (; n >= 8; a += 8, b += 8, n -= 8) {
    uint64_t x, y;
    std::memcpy(&x, a, 8);
    std::memcpy(&y, b, 8);
    if (x != y) return false;
  }
  for (size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

// The length of a C string of which `size` bytes are known to be readable, the last one NUL:
// eight bytes at a time within that bound.
size_t BoundedLength(const char* s, size_t size) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHighs = 0x8080808080808080ULL;
  size_t i = 0;
  // Only full words lying inside `size` are loaded, so the word scan never reads past the buffer.
  // The expression (w - ones) & ~w & highs is non-zero exactly when the word holds a zero byte.
  for (; i + 8 <= size; i += 8) {
    uint64_t w;
    std::memcpy(&w, s + i, 8);
    const uint64_t zero = (w - kOnes) & ~w & kHighs;  // the lowest set bit marks the first NUL
    if (zero != 0) return i + static_cast<size_t>(__builtin_ctzll(zero) / 8);
  }
  while (s[i] != '\0') ++i;
  return i;
}

void SetKey(_emsMsgPOF* pof, size_t len) {
  // keyLen excludes the NUL that nameLen counts. For a wire name it can be shorter than nameLen -
  // 1 when the bytes hold an earlier NUL.
  pof->keyLen = static_cast<uint32_t>(len);
  pof->keySig = KeySig(pof->name, len);
}

bool SameKey(const _emsMsgPOF* item, const char* name, size_t len) {
  return item->keyLen == len && SameBytes(item->name, name, len);
}

// Whether the record owns its name.
bool OwnsName(const _emsMsgPOF* pof) {
  // A name is owned unless it is absent, points into a wire copy or is a literal; FreeName and
  // _emsMsgPOF_destroy both use this test.
  return pof->name != nullptr && !(pof->wireFlags & kPofWireName) && !pof->nameIsStatic;
}

// Frees the name when the record owns it and forgets it.
void FreeName(_emsMsgPOF* pof) {
  if (OwnsName(pof)) std::free(const_cast<char*>(pof->name));
  // Resetting the flags matters because the next name may be owned even if this one was borrowed.
  pof->wireFlags &= static_cast<uint8_t>(~kPofWireName);
  pof->nameIsStatic = false;
  pof->name = nullptr;
  pof->nameLen = 0;
  pof->keyLen = 0;
  pof->keySig = 0;
}

// Only these tags have names in the conversion error text; char, bytes, arrays and the rest appear
// as "unknown".
const char* StoredTypeName(uint8_t tag) {
  switch (tag) {
    case kTagBoolean: return "boolean";
    case kTagByte: return "byte";
    case kTagShort: return "short";
    case kTagInt: return "int";
    case kTagLong: return "long";
    case kTagFloat: return "float";
    case kTagDouble: return "double";
    case kTagString: return "string";
    default: return "unknown";
  }
}

ems_status ConversionFailed(const _emsMsgPOF* pof, const char* function, const char* wanted) {
  _emsLocalErrorString_Write(function, "Invalid conversion, Name='%s'. Can not convert %s to %s value",
                             pof->name != nullptr ? pof->name : "", StoredTypeName(pof->type), wanted);
  return EMS_CONVERSION_FAILED;
}

// A whole decimal text within [lo, hi].
bool ParseDecimal(const char* text, int64_t lo, int64_t hi, int64_t* out) {
  // strtoll accepts leading whitespace and a sign. Empty text, anything after the digits, overflow
  // of long long (errno) and values outside [lo, hi] are all rejected. Example: "70000" with the
  // short bounds fails above 32767, and "12 " fails on the trailing space.
  if (text == nullptr || *text == '\0') return false;
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || v < lo || v > hi) return false;
  *out = v;
  return true;
}

const char* Text(const _emsMsgPOF* pof) { return static_cast<const char*>(pof->data.ptr); }

}  // namespace

// Records come from a pool, and _emsMsgPOF_destroy returns them through PoolDelete.
_emsMsgPOF* _emsMsgPOF_create() { return PoolNew<_emsMsgPOF>(PoolKind::kProperties); }

void _emsMsgPOF_destroy(_emsMsgPOF* pof) {
  if (pof == nullptr) return;
  // The value is released before the name; a name in a wire copy or a literal is left alone.
  ReleaseValue(pof);
  if (OwnsName(pof)) std::free(const_cast<char*>(pof->name));
  PoolDelete(pof);
}

ems_status _emsMsgPOF_setName(_emsMsgPOF* pof, const char* name) {
  const size_t len = std::strlen(name);
  // The copy is made before FreeName, so on EMS_NO_MEMORY the record keeps its previous name
  // unchanged.
  auto* copy = static_cast<char*>(std::malloc(len + 1));
  if (copy == nullptr) return EMS_NO_MEMORY;
  std::memcpy(copy, name, len + 1);
  FreeName(pof);
  pof->name = copy;
  pof->nameLen = static_cast<int32_t>(len + 1);
  SetKey(pof, len);
  return EMS_OK;
}

void _emsMsgPOF_setStaticName(_emsMsgPOF* pof, const char* name) {
  FreeName(pof);
  pof->name = name;
  // The literal is not copied; nameIsStatic stops OwnsName from ever freeing it.
  pof->nameIsStatic = true;
  const size_t len = std::strlen(name);
  pof->nameLen = static_cast<int32_t>(len + 1);
  SetKey(pof, len);
}

void _emsMsgPOF_setReadName(_emsMsgPOF* pof, const char* name, int32_t size, bool wired) {
  if (pof->name != nullptr) FreeName(pof);
  pof->name = name;
  pof->nameLen = size;
  // A positive size bounds the scan to the received bytes. A size of zero or less falls back to
  // strlen, which needs a terminated name.
  SetKey(pof, size > 0 ? BoundedLength(name, static_cast<size_t>(size)) : std::strlen(name));
  // Without `wired`, the record owns the name and frees it later.
  if (wired) pof->wireFlags |= kPofWireName;
}

void _emsMsgPOF_setScalar(_emsMsgPOF* pof, uint8_t tag, int64_t integral) {
  FreeValue(pof);
  pof->type = tag;
  switch (tag) {
    // Booleans keep a 4-byte size though they are stored as bool. The default branch stores the
    // full 64-bit value, covering long, var-long and any other tag passed in.
    case kTagBoolean: pof->data.b = integral != 0; pof->dataSize = 4; break;
    case kTagByte: pof->data.i8 = static_cast<int8_t>(integral); pof->dataSize = 1; break;
    case kTagChar: pof->data.ch = static_cast<uint16_t>(integral); pof->dataSize = 2; break;
    case kTagShort: pof->data.i16 = static_cast<int16_t>(integral); pof->dataSize = 2; break;
    case kTagInt: pof->data.i32 = static_cast<int32_t>(integral); pof->dataSize = 4; break;
    default: pof->data.i64 = integral; pof->dataSize = 8; break;  // long and var-long
  }
}

void _emsMsgPOF_setFloat(_emsMsgPOF* pof, float v) {
  FreeValue(pof);
  pof->type = kTagFloat;
  pof->data.f = v;
  pof->dataSize = 4;
}

void _emsMsgPOF_setDouble(_emsMsgPOF* pof, double v) {
  FreeValue(pof);
  pof->type = kTagDouble;
  pof->data.d = v;
  pof->dataSize = 8;
}

ems_status _emsMsgPOF_setString(_emsMsgPOF* pof, const char* text) {
  FreeValue(pof);
  // FreeValue has already run, so a null text leaves a null value and the call returns EMS_OK.
  if (text == nullptr) return EMS_OK;
  char* copy = strdup(text);
  if (copy == nullptr) return EMS_NO_MEMORY;
  pof->type = kTagString;
  pof->data.ptr = copy;
  pof->dataSize = static_cast<int32_t>(std::strlen(copy) + 1);
  return EMS_OK;
}

ems_status _emsMsgPOF_setBytes(_emsMsgPOF* pof, const void* bytes, int32_t size, bool copy) {
  FreeValue(pof);
  if (bytes == nullptr) return EMS_OK;
  // FreeValue runs first, so a negative size or a failed allocation leaves the record holding null
  // rather than its old value.
  if (size < 0) return EMS_INVALID_ARG;
  const void* value = bytes;
  if (copy) {
    // An empty copy still gets a 1-byte allocation, so a zero-length value keeps a non-null
    // pointer and stays distinct from null.
    void* dup = std::malloc(size == 0 ? 1 : static_cast<size_t>(size));
    if (dup == nullptr) return EMS_NO_MEMORY;
    if (size > 0) std::memcpy(dup, bytes, static_cast<size_t>(size));
    value = dup;
  }
  pof->type = kTagBytes;
  pof->data.ptr = value;
  pof->dataSize = size;
  // Without copying, the record only borrows the bytes, and ReleaseValue skips them.
  pof->dataIsReferenced = !copy;
  return EMS_OK;
}

ems_status _emsMsgPOF_setArray(_emsMsgPOF* pof, uint8_t tag, const void* elements, int32_t count) {
  int elem = _emsStream_getArrayElementSize(tag);
  // An element size of 0 means the tag is not an array tag. The arguments are checked before
  // FreeValue, so a rejected call keeps the old value.
  if (elem == 0 || count < 0 || (count > 0 && elements == nullptr)) return EMS_INVALID_ARG;
  FreeValue(pof);
  size_t bytes = static_cast<size_t>(count) * static_cast<size_t>(elem);
  void* dup = std::malloc(bytes == 0 ? 1 : bytes);
  if (dup == nullptr) return EMS_NO_MEMORY;
  if (bytes > 0) std::memcpy(dup, elements, bytes);
  pof->type = tag;
  pof->data.ptr = dup;
  // dataSize holds the element count, not bytes: 3 elements of 8 bytes give dataSize 3 and 24
  // copied bytes.
  pof->dataSize = count;
  return EMS_OK;
}

ems_status _emsMsgPOF_setMessage(_emsMsgPOF* pof, uint8_t tag, emsMsg nested) {
  // Validation comes before FreeValue, so an invalid nested message leaves the record unchanged.
  // After success, the nested message is released together with the record.
  if ((tag != kTagMapMsg && tag != kTagStreamMsg) || !_emsMsg_isValid(nested)) return EMS_INVALID_MSG;
  FreeValue(pof);
  pof->type = tag;
  pof->data.ptr = nested;
  pof->dataSize = 0;
  return EMS_OK;
}

ems_status _emsMsgPOF_toField(const _emsMsgPOF* pof, emsMsgField* field) {
  std::memset(field, 0, sizeof *field);
  field->count = 1;
  switch (pof->type) {
    // A null value reports count 0; arrays report their element count, and every other case keeps
    // count 1.
    case kTagNull: field->type = EMS_NULL; field->count = 0; break;
    case kTagBoolean: field->type = EMS_BOOL; field->size = 4; field->data.boolValue = pof->data.b ? 1 : 0; break;
    case kTagByte: field->type = EMS_BYTE; field->size = 1; field->data.byteValue = pof->data.i8; break;
    case kTagChar: field->type = EMS_WCHAR; field->size = 2; field->data.wcharValue = pof->data.ch; break;
    case kTagShort: field->type = EMS_SHORT; field->size = 2; field->data.shortValue = pof->data.i16; break;
    case kTagInt: field->type = EMS_INT; field->size = 4; field->data.intValue = pof->data.i32; break;
    case kTagLong: field->type = EMS_LONG; field->size = 8; field->data.longValue = pof->data.i64; break;
    case kTagFloat: field->type = EMS_FLOAT; field->size = 4; field->data.floatValue = pof->data.f; break;
    case kTagDouble: field->type = EMS_DOUBLE; field->size = 8; field->data.doubleValue = pof->data.d; break;
    case kTagString: field->type = EMS_UTF8; field->size = pof->dataSize; field->data.utf8Value = Text(pof); break;
    case kTagBytes: field->type = EMS_BYTES; field->size = pof->dataSize; field->data.bytesValue = pof->data.ptr; break;
    case kTagMapMsg:
      field->type = EMS_MAP_MSG;
      field->data.msgValue = static_cast<emsMsg>(const_cast<void*>(pof->data.ptr));
      break;
    case kTagStreamMsg:
      field->type = EMS_STREAM_MSG;
      field->data.msgValue = static_cast<emsMsg>(const_cast<void*>(pof->data.ptr));
      break;
    case kTagShortArray: case kTagIntArray: case kTagLongArray: case kTagFloatArray: case kTagDoubleArray:
      // This relies on the array tags and EMS_SHORT_ARRAY onward being in the same order:
      // kTagLongArray (14) is 2 past kTagShortArray and maps to EMS_SHORT_ARRAY + 2.
      field->type = static_cast<ems_byte>(EMS_SHORT_ARRAY + (pof->type - kTagShortArray));
      // For arrays, size is the size of one element and count is the number of elements.
      field->size = _emsStream_getArrayElementSize(pof->type);
      field->count = pof->dataSize;
      field->data.arrayValue = pof->data.ptr;
      break;
    default:
      // Var-long and unknown tags end here, with the field already zeroed by the memset.
      return EMS_INVALID_FIELD;
  }
  return EMS_OK;
}

ems_status _emsMsgPOF_getBoolean(const _emsMsgPOF* pof, const char* function, ems_bool* out) {
  if (pof->type == kTagBoolean) {
    *out = pof->data.b ? EMS_TRUE : EMS_FALSE;
    return EMS_OK;
  }
  if (pof->type == kTagString) {
    const char* t = Text(pof);
    // Only these four exact spellings read as true. Any other text, such as "True" or "1",
    // converts to false rather than failing.
    bool yes = std::strcmp(t, "TRUE") == 0 || std::strcmp(t, "true") == 0 || std::strcmp(t, "EMS_TRUE") == 0 ||
               std::strcmp(t, "ems_true") == 0;
    *out = yes ? EMS_TRUE : EMS_FALSE;
    return EMS_OK;
  }
  return ConversionFailed(pof, function, "boolean");
}

ems_status _emsMsgPOF_getShort(const _emsMsgPOF* pof, const char* function, ems_short* out) {
  int64_t v;
  switch (pof->type) {
    // Only byte, short and decimal text are accepted; an int or long value fails even when it
    // would fit.
    case kTagShort: *out = pof->data.i16; return EMS_OK;
    case kTagByte: *out = pof->data.i8; return EMS_OK;
    case kTagString:
      if (ParseDecimal(Text(pof), INT16_MIN, INT16_MAX, &v)) {
        *out = static_cast<ems_short>(v);
        return EMS_OK;
      }
      break;
    default: break;
  }
  return ConversionFailed(pof, function, "short");
}

ems_status _emsMsgPOF_getInt(const _emsMsgPOF* pof, const char* function, ems_int* out) {
  int64_t v;
  switch (pof->type) {
    // Byte, short and int widen losslessly; text must parse within int range.
    case kTagByte: *out = pof->data.i8; return EMS_OK;
    case kTagShort: *out = pof->data.i16; return EMS_OK;
    case kTagInt: *out = pof->data.i32; return EMS_OK;
    case kTagString:
      if (ParseDecimal(Text(pof), INT32_MIN, INT32_MAX, &v)) {
        *out = static_cast<ems_int>(v);
        return EMS_OK;
      }
      break;
    default: break;
  }
  return ConversionFailed(pof, function, "int");
}

ems_status _emsMsgPOF_getLong(const _emsMsgPOF* pof, const char* function, ems_long* out) {
  int64_t v;
  switch (pof->type) {
    case kTagByte: *out = pof->data.i8; return EMS_OK;
    case kTagShort: *out = pof->data.i16; return EMS_OK;
    case kTagInt: *out = pof->data.i32; return EMS_OK;
    case kTagLong: *out = pof->data.i64; return EMS_OK;
    // Any integral tag up to long is accepted; float, double and var-long values fail.
    case kTagString:
      if (ParseDecimal(Text(pof), INT64_MIN, INT64_MAX, &v)) {
        *out = v;
        return EMS_OK;
      }
      break;
    default: break;
  }
  return ConversionFailed(pof, function, "long");
}

ems_status _emsMsgPOF_getString(_emsMsgPOF* pof, const char* function, const char** out) {
  // Converted values are formatted here and then copied into asString, so the stack buffer never
  // escapes.
  char buf[512];
  switch (pof->type) {
    case kTagNull: *out = nullptr; return EMS_OK;
    case kTagString: *out = Text(pof); return EMS_OK;
    case kTagBoolean: std::snprintf(buf, sizeof buf, "%s", pof->data.b ? "TRUE" : "FALSE"); break;
    case kTagByte: std::snprintf(buf, sizeof buf, "%d", pof->data.i8); break;
    case kTagShort: std::snprintf(buf, sizeof buf, "%d", pof->data.i16); break;
    case kTagInt: std::snprintf(buf, sizeof buf, "%d", pof->data.i32); break;
    // Only the low byte of the UTF-16 char is printed.
    case kTagChar: std::snprintf(buf, sizeof buf, "%c", static_cast<char>(pof->data.ch)); break;
    case kTagLong: std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(pof->data.i64)); break;
    // %f prints six decimals, so 1.5 becomes "1.500000".
    case kTagFloat: std::snprintf(buf, sizeof buf, "%f", static_cast<double>(pof->data.f)); break;
    case kTagDouble: std::snprintf(buf, sizeof buf, "%f", pof->data.d); break;
    default: return ConversionFailed(pof, function, "string");
  }
  // The cache is replaced only when the text changed, so repeated calls return the same pointer.
  // The new copy is made before the old one is freed, so a failed strdup keeps the old cache. The
  // pointer stays valid until the value is replaced or a later call yields different text.
  if (pof->asString == nullptr || std::strcmp(pof->asString, buf) != 0) {
    char* copy = strdup(buf);
    if (copy == nullptr) return EMS_NO_MEMORY;
    std::free(pof->asString);
    pof->asString = copy;
  }
  *out = pof->asString;
  return EMS_OK;
}

ems_status _emsMsgPOF_getBytes(const _emsMsgPOF* pof, const char* function, const void** bytes, int32_t* size) {
  if (pof->type == kTagBytes) {
    *bytes = pof->data.ptr;
    *size = pof->dataSize;
    return EMS_OK;
  }
  // A null value reads as no bytes with size 0 rather than as a conversion error.
  if (pof->type == kTagNull) {
    *bytes = nullptr;
    *size = 0;
    return EMS_OK;
  }
  return ConversionFailed(pof, function, "byte array");
}

// Clear destroys every held record, so the map owns whatever was Put into it.
_emsMsgPOFMap::~_emsMsgPOFMap() { Clear(); }

_emsMsgPOF* _emsMsgPOFMap::Find(const char* name, size_t len, uint32_t sig, size_t* at) const {
  // With the index present, the signature filter and the scan are skipped; the index stores
  // positions into data().
  if (index_ != nullptr) {
    auto it = index_->find(std::string_view(name, len));
    if (it == index_->end()) return nullptr;
    *at = it->second;
    return data()[it->second];
  }
  // A clear bit proves absence. A set bit may come from another name sharing the bit, so the scan
  // still follows.
  if ((sigBits_ & (uint64_t{1} << (sig % 64))) == 0) return nullptr;
  _emsMsgPOF* const* items = data();
  // The scan starts at next_ and wraps, visiting each record once: with 5 records and next_ 3 it
  // checks 3, 4, 0, 1, 2. After a hit on the last record next_ equals size_, which this check maps
  // back to 0.
  size_t i = next_ < size_ ? next_ : 0;
  for (size_t seen = 0; seen < size_; ++seen) {
    const _emsMsgPOF* item = items[i];
    if (item->keySig == sig && SameKey(item, name, len)) {
      *at = i;
      next_ = i + 1;
      return items[i];
    }
    if (++i == size_) i = 0;
  }
  return nullptr;
}

bool _emsMsgPOFMap::Put(_emsMsgPOF* pof) {
  size_t at = 0;
  // A replacement takes over the old record's slot, so insertion order is kept. The old record is
  // destroyed only after the slot and the index are updated.
  if (_emsMsgPOF* old = Find(pof->name, pof->keyLen, pof->keySig, &at)) {
    // This is read before destruction, since the old record is gone after _emsMsgPOF_destroy.
    const bool wired = _emsMsgPOF_isWired(old);
    data()[at] = pof;
    if (index_ != nullptr) {
      // The key viewed the old record's name: re-enter it with the new record's own text.
      index_->erase(std::string_view(pof->name, pof->keyLen));
      index_->emplace(std::string_view(pof->name, pof->keyLen), at);
    }
    _emsMsgPOF_destroy(old);
    return wired;
  }
  // Bits are only set here and are reset only by Clear.
  sigBits_ |= uint64_t{1} << (pof->keySig % 64);
  // The first kInline records live in inline_. The 9th moves all of them into spill_, which from
  // then on holds every record and is what data() returns.
  if (spill_.empty() && size_ < kInline) {
    inline_[size_++] = pof;
  } else {
    if (spill_.empty()) spill_.assign(inline_, inline_ + size_);
    spill_.push_back(pof);
    ++size_;
  }
  if (index_ != nullptr) {
    index_->emplace(std::string_view(pof->name, pof->keyLen), size_ - 1);
  } else if (size_ >= kIndexFrom) {
    index_ = new std::unordered_map<std::string_view, size_t>();
    // Reserving twice the current size, 32 slots at 16 records, lets the map keep growing before
    // the table must rehash.
    index_->reserve(size_ * 2);
    _emsMsgPOF* const* items = data();
    for (size_t i = 0; i < size_; ++i) index_->emplace(std::string_view(items[i]->name, items[i]->keyLen), i);
  }
  return false;
}

_emsMsgPOF* _emsMsgPOFMap::Get(const char* name) const {
  size_t at = 0;
  const size_t len = std::strlen(name);
  // The key is measured as a C string, which matches the keyLen of stored names, since those stop
  // at their first NUL.
  return Find(name, len, KeySig(name, len), &at);
}

void _emsMsgPOFMap::Clear() {
  // The index goes first because its keys view the names of the records destroyed next.
  delete index_;
  index_ = nullptr;
  _emsMsgPOF* const* items = data();
  for (size_t i = 0; i < size_; ++i) _emsMsgPOF_destroy(items[i]);
  // Clearing spill_ makes data() use inline_ again, and size_ 0 makes its stale pointers
  // unreachable.
  spill_.clear();
  size_ = 0;
  sigBits_ = 0;
  next_ = 0;
}

}  // namespace ems
