// Property-or-field records: one typed value with an optional name. The same record serves message
// properties, map fields and stream elements. `type` is the wire tag of the typed value (0 null to
// 18 stream message).
//
// Ownership: the record owns its name and value unless `wireFlags` says they point into a received
// frame's copy (1 the name, 2 the value) or `dataIsReferenced` says the value is the caller's.
// A nested map or stream message value is owned (destroyed with the record).
//
// Thread-safety: none; owned by one message, used by one thread at a time.
#ifndef EMS_MSG_POF_H_
#define EMS_MSG_POF_H_

#include <cstdint>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ems/message.h"

namespace ems {

enum : uint8_t {
  kTagNull = 0,
  kTagBoolean = 1,
  kTagByte = 2,
  kTagChar = 3,
  kTagShort = 4,
  kTagInt = 5,
  kTagLong = 6,
  kTagFloat = 7,
  kTagDouble = 8,
  kTagString = 9,
  kTagBytes = 10,
  kTagMapMsg = 11,
  kTagShortArray = 12,
  kTagIntArray = 13,
  kTagLongArray = 14,
  kTagFloatArray = 15,
  kTagDoubleArray = 16,
  kTagVarLong = 17,
  kTagStreamMsg = 18,
};

inline constexpr uint8_t kPofWireName = 1;
inline constexpr uint8_t kPofWireValue = 2;

struct _emsMsgPOF {
  const char* name = nullptr;
  int32_t nameLen = 0;  // string length + 1
  uint32_t keyLen = 0;  // the name's length as a C string (a name from the wire may hold a NUL)
  uint32_t keySig = 0;  // a signature of the name's length and first bytes, compared before the name
  uint8_t type = kTagNull;
  union {
    bool b;
    int8_t i8;
    uint16_t ch;
    int16_t i16;
    int32_t i32;
    int64_t i64;
    float f;
    double d;
    const void* ptr;  // text, bytes, array, or the nested emsMsgRecord
  } data{};
  int32_t dataSize = 0;  // text length + 1, byte count, element count
  bool dataIsReferenced = false;
  char* asString = nullptr;  // cached text form for string getters
  uint8_t wireFlags = 0;
  bool nameIsStatic = false;  // the name is a literal, never freed
};

_emsMsgPOF* _emsMsgPOF_create();
void _emsMsgPOF_destroy(_emsMsgPOF* pof);
// Sets a copied name; EMS_NO_MEMORY.
ems_status _emsMsgPOF_setName(_emsMsgPOF* pof, const char* name);
// Sets a name that lives as long as the program (a literal); nothing is copied.
void _emsMsgPOF_setStaticName(_emsMsgPOF* pof, const char* name);
// Sets a name read from received bytes: `name` holds `size` bytes, the last of them NUL; `wired`
// when it points into the bytes (else the record owns it).
void _emsMsgPOF_setReadName(_emsMsgPOF* pof, const char* name, int32_t size, bool wired);
// Value setters (replacing any owned value). A null text or byte array makes a null value.
void _emsMsgPOF_setScalar(_emsMsgPOF* pof, uint8_t tag, int64_t integral);
void _emsMsgPOF_setFloat(_emsMsgPOF* pof, float v);
void _emsMsgPOF_setDouble(_emsMsgPOF* pof, double v);
ems_status _emsMsgPOF_setString(_emsMsgPOF* pof, const char* text);
// With `copy` false the bytes stay the caller's (`dataIsReferenced`).
ems_status _emsMsgPOF_setBytes(_emsMsgPOF* pof, const void* bytes, int32_t size, bool copy);
// An array of `count` elements of the array tag's element type, copied.
ems_status _emsMsgPOF_setArray(_emsMsgPOF* pof, uint8_t tag, const void* elements, int32_t count);
// Takes ownership of the nested map (kTagMapMsg) or stream (kTagStreamMsg) message.
ems_status _emsMsgPOF_setMessage(_emsMsgPOF* pof, uint8_t tag, emsMsg nested);
// The field view of the record. EMS_INVALID_FIELD for a var-long value.
ems_status _emsMsgPOF_toField(const _emsMsgPOF* pof, emsMsgField* field);
// Whether any part of the record points into a received frame's copy.
inline bool _emsMsgPOF_isWired(const _emsMsgPOF* pof) { return pof != nullptr && pof->wireFlags != 0; }

// Conversions of the getters (EMS_CONVERSION_FAILED, recording "Invalid conversion, ..." otherwise).
ems_status _emsMsgPOF_getBoolean(const _emsMsgPOF* pof, const char* function, ems_bool* out);
ems_status _emsMsgPOF_getShort(const _emsMsgPOF* pof, const char* function, ems_short* out);
ems_status _emsMsgPOF_getInt(const _emsMsgPOF* pof, const char* function, ems_int* out);
ems_status _emsMsgPOF_getLong(const _emsMsgPOF* pof, const char* function, ems_long* out);
// The text form (cached in the record for converted values); null for a null value.
ems_status _emsMsgPOF_getString(_emsMsgPOF* pof, const char* function, const char** out);
ems_status _emsMsgPOF_getBytes(const _emsMsgPOF* pof, const char* function, const void** bytes, int32_t* size);

// A map from name to record: properties and map fields. Iterates in insertion order (a replaced
// record keeps its place); lookups are linear for small maps and hashed for large ones. Names are
// compared as C strings: a name read from the wire ends at its first NUL. The first few records
// are held inside the map itself, so a small map costs no allocation of its own.
class _emsMsgPOFMap {
 public:
  _emsMsgPOFMap() = default;
  ~_emsMsgPOFMap();
  _emsMsgPOFMap(const _emsMsgPOFMap&) = delete;
  _emsMsgPOFMap& operator=(const _emsMsgPOFMap&) = delete;

  // Puts the record (which must have a name), destroying a record of the same name. Returns
  // whether the replaced record pointed into a wire copy.
  bool Put(_emsMsgPOF* pof);
  _emsMsgPOF* Get(const char* name) const;
  void Clear();
  size_t size() const { return size_; }
  std::span<_emsMsgPOF* const> items() const { return {data(), size_}; }

 private:
  static constexpr size_t kInline = 8;
  static constexpr size_t kIndexFrom = 16;
  _emsMsgPOF* const* data() const { return spill_.empty() ? inline_ : spill_.data(); }
  _emsMsgPOF** data() { return spill_.empty() ? inline_ : spill_.data(); }
  _emsMsgPOF* Find(const char* name, size_t len, uint32_t sig, size_t* at) const;

  _emsMsgPOF* inline_[kInline] = {};
  size_t size_ = 0;
  // Bit (keySig % 64) of every name held: a name whose bit is clear is absent without a scan.
  uint64_t sigBits_ = 0;
  // Where the next scan starts: behind the last record found, as fields are often read in order.
  mutable size_t next_ = 0;
  std::vector<_emsMsgPOF*> spill_;  // every record, once there are more than kInline
  // Built once the map is large (owned; a plain pointer keeps the map, and the message record that
  // holds two of them, of standard layout); the keys view the records' names.
  std::unordered_map<std::string_view, size_t>* index_ = nullptr;
};

}  // namespace ems

#endif  // EMS_MSG_POF_H_
