// `_emsPropertyHash`: a typed settings table from a setting name to a boolean, long, double, string
// or pointer value. It carries a connection factory's settings and the connection's copy of them.
//
// A setter creates the record on first use with its own type and afterwards overwrites the value;
// a setter of another type than the record's is refused with EMS_INVALID_TYPE and changes nothing
// (the value would otherwise be read back as the wrong type). Getters give EMS_INVALID_ARG for null
// arguments, EMS_NOT_FOUND for an absent name, EMS_INVALID_TYPE for a record of another type.
// The table owns its names and string values; pointer values stay the caller's.
//
// Thread-safety: none; the owner guards the table.
#ifndef EMS_CONTAINERS_PROPERTY_HASH_H_
#define EMS_CONTAINERS_PROPERTY_HASH_H_

#include <cstdint>

#include "containers/hash.h"
#include "ems/status.h"

namespace ems {

enum : uint8_t {
  kPropBool = 0,
  kPropLong = 1,
  kPropDouble = 2,
  kPropString = 3,
  kPropPointer = 4,
};

struct _emsPropertyRec {
  char* name = nullptr;  // owned
  uint8_t type = kPropBool;
  union {
    int32_t b;
    int64_t l;
    double d;
    char* s;  // owned copy, may be null
    void* p;  // not owned
  } data{};
};

using _emsPropertyHash = _emsStrHash;

ems_status _emsPropertyHash_create(_emsPropertyHash** out);
void _emsPropertyHash_destroy(_emsPropertyHash* table);
// A copy of every record (a null source gives a null table and EMS_OK). A record without a name
// stops the copy with EMS_INVALID_ARG.
ems_status _emsPropertyHash_clone(_emsPropertyHash** out, _emsPropertyHash* source);

ems_status _emsProperty_setBool(_emsPropertyHash* table, const char* name, bool value);
ems_status _emsProperty_setLong(_emsPropertyHash* table, const char* name, int64_t value);
ems_status _emsProperty_setDouble(_emsPropertyHash* table, const char* name, double value);
ems_status _emsProperty_setString(_emsPropertyHash* table, const char* name, const char* value);
ems_status _emsProperty_setPointer(_emsPropertyHash* table, const char* name, void* value);

ems_status _emsProperty_getBool(_emsPropertyHash* table, const char* name, bool* out);
ems_status _emsProperty_getLong(_emsPropertyHash* table, const char* name, int64_t* out);
ems_status _emsProperty_getDouble(_emsPropertyHash* table, const char* name, double* out);
// The stored pointer, not a copy.
ems_status _emsProperty_getString(_emsPropertyHash* table, const char* name, const char** out);
ems_status _emsProperty_getPointer(_emsPropertyHash* table, const char* name, void** out);

// "name=value" pairs joined by "," in iteration order (TRUE/FALSE, %lld, %f, the text or NULL,
// "(pointer)"); an owned text freed with _emsMem_Free.
ems_status _emsPropertyHash_toString(_emsPropertyHash* table, char** out);

}  // namespace ems

#endif  // EMS_CONTAINERS_PROPERTY_HASH_H_
