/*
 * Stores typed, named values in a string hash whose values are heap records; each record owns a
 * copy of its name, which is also the hash key, and a union holding one of five kinds. Setters go
 * through Prepare, which finds the record or creates and inserts it with the requested type.
 * Getters go through Lookup, which checks presence and type before the caller reads the union.
 * Clone rebuilds a new table by replaying each record through the public setters, and toString
 * walks the table in iteration order into a growable text buffer.
 */
#include "containers/property_hash.h"

#include <cinttypes>
#include <cstdio>
#include <new>

#include "containers/mem.h"
#include "containers/safe_string.h"

namespace ems {
namespace {

// The string value is freed only for string records, because no other union member is owned; a
// null record is ignored.
void FreeRecord(_emsPropertyRec* rec) {
  if (rec == nullptr) return;
  if (rec->type == kPropString) _emsMem_Free(rec->data.s);
  _emsMem_Free(rec->name);
  delete rec;
}

// Finds or creates the record of `name` with `type`. EMS_INVALID_TYPE when it exists with another.
ems_status Prepare(_emsPropertyHash* table, const char* name, uint8_t type, _emsPropertyRec** out) {
  if (table == nullptr || name == nullptr) return EMS_INVALID_ARG;
  auto* rec = static_cast<_emsPropertyRec*>(_emsStrHash_Get(table, name));
  if (rec != nullptr) {
    // An existing record keeps its first type; for example, setLong on a name first set with
    // setBool fails and leaves the boolean as it was.
    if (rec->type != type) return EMS_INVALID_TYPE;
    *out = rec;
    return EMS_OK;
  }
  rec = new (std::nothrow) _emsPropertyRec();
  if (rec == nullptr) return EMS_NO_MEMORY;
  rec->name = _emsMem_Strdup(name);
  // If the name copy fails, the bare record is deleted directly because it holds nothing else yet.
  if (rec->name == nullptr) {
    delete rec;
    return EMS_NO_MEMORY;
  }
  rec->type = type;
  // The record's own name is the key: it lives exactly as long as the entry.
  ems_status st = _emsStrHash_Set(table, rec->name, false, rec);
  // On a failed insert, both the name copy and the record are released, and the hash's own status
  // is passed on.
  if (st != EMS_OK) {
    FreeRecord(rec);
    return st;
  }
  *out = rec;
  return EMS_OK;
}

// `out` is only checked for null here; the caller writes through it after EMS_OK. `*rec` is also
// set when the type does not match.
ems_status Lookup(_emsPropertyHash* table, const char* name, uint8_t type, const void* out,
                  _emsPropertyRec** rec) {
  if (table == nullptr || name == nullptr || out == nullptr) return EMS_INVALID_ARG;
  *rec = static_cast<_emsPropertyRec*>(_emsStrHash_Get(table, name));
  if (*rec == nullptr) return EMS_NOT_FOUND;
  if ((*rec)->type != type) return EMS_INVALID_TYPE;
  return EMS_OK;
}

}  // namespace

ems_status _emsPropertyHash_create(_emsPropertyHash** out) {
  if (out == nullptr) return EMS_INVALID_ARG;
  *out = _emsStrHash_Create(2);
  return *out == nullptr ? EMS_NO_MEMORY : EMS_OK;
}

void _emsPropertyHash_destroy(_emsPropertyHash* table) {
  if (table == nullptr) return;
  _emsStrHashIterator it;
  _emsStrHash_IteratorInit(table, &it);
  void* item = nullptr;
  while (_emsStrHash_Next(&it, nullptr, &item)) {
    auto* rec = static_cast<_emsPropertyRec*>(item);
    _emsStrHash_RemoveCurrent(&it);  // the key is the record's name: drop the entry first
    // FreeRecord releases the name and any string value; pointer values are left to whoever owns
    // them.
    FreeRecord(rec);
  }
  _emsStrHash_Destroy(table);
}

// The copy is built in a new table and published to `*out` only when every record has been copied;
// on any failure the partial copy is destroyed and `*out` stays null.
ems_status _emsPropertyHash_clone(_emsPropertyHash** out, _emsPropertyHash* source) {
  if (out == nullptr) return EMS_INVALID_ARG;
  *out = nullptr;
  if (source == nullptr) return EMS_OK;
  _emsPropertyHash* copy = nullptr;
  ems_status st = _emsPropertyHash_create(&copy);
  if (st != EMS_OK) return st;
  _emsStrHashIterator it;
  _emsStrHash_IteratorInit(source, &it);
  void* item = nullptr;
  // The loop stops at the first non-OK status, whether it comes from a setter or from a bad
  // record.
  while (st == EMS_OK && _emsStrHash_Next(&it, nullptr, &item)) {
    const auto* rec = static_cast<const _emsPropertyRec*>(item);
    if (rec == nullptr || rec->name == nullptr) {
      st = EMS_INVALID_ARG;
      break;
    }
    switch (rec->type) {
      // Booleans are stored as an int32, so they are turned back into a bool before replaying.
      case kPropBool: st = _emsProperty_setBool(copy, rec->name, rec->data.b != 0); break;
      case kPropLong: st = _emsProperty_setLong(copy, rec->name, rec->data.l); break;
      case kPropDouble: st = _emsProperty_setDouble(copy, rec->name, rec->data.d); break;
      // setString duplicates the text, so the clone and the source own separate strings; a null
      // string stays null.
      case kPropString: st = _emsProperty_setString(copy, rec->name, rec->data.s); break;
      case kPropPointer: st = _emsProperty_setPointer(copy, rec->name, rec->data.p); break;
      // A record of an unknown type aborts the whole clone.
      default: st = EMS_INVALID_TYPE; break;
    }
  }
  if (st != EMS_OK) {
    _emsPropertyHash_destroy(copy);
    return st;
  }
  *out = copy;
  return EMS_OK;
}

ems_status _emsProperty_setBool(_emsPropertyHash* table, const char* name, bool value) {
  _emsPropertyRec* rec = nullptr;
  ems_status st = Prepare(table, name, kPropBool, &rec);
  // The int32 holds exactly 1 or 0; getBool reads any nonzero value as true.
  if (st == EMS_OK) rec->data.b = value ? 1 : 0;
  return st;
}

ems_status _emsProperty_setLong(_emsPropertyHash* table, const char* name, int64_t value) {
  _emsPropertyRec* rec = nullptr;
  ems_status st = Prepare(table, name, kPropLong, &rec);
  if (st == EMS_OK) rec->data.l = value;
  return st;
}

ems_status _emsProperty_setDouble(_emsPropertyHash* table, const char* name, double value) {
  _emsPropertyRec* rec = nullptr;
  ems_status st = Prepare(table, name, kPropDouble, &rec);
  if (st == EMS_OK) rec->data.d = value;
  return st;
}

// The value is duplicated before Prepare, so an out-of-memory failure leaves the table untouched;
// if Prepare then fails, for example on a type clash, the copy is freed.
ems_status _emsProperty_setString(_emsPropertyHash* table, const char* name, const char* value) {
  char* copy = nullptr;
  if (value != nullptr) {
    copy = _emsMem_Strdup(value);
    if (copy == nullptr) return EMS_NO_MEMORY;
  }
  _emsPropertyRec* rec = nullptr;
  ems_status st = Prepare(table, name, kPropString, &rec);
  if (st != EMS_OK) {
    _emsMem_Free(copy);
    return st;
  }
  // The old text is freed only after Prepare succeeded. A null value stores null, which clears the
  // text.
  _emsMem_Free(rec->data.s);
  rec->data.s = copy;
  return EMS_OK;
}

ems_status _emsProperty_setPointer(_emsPropertyHash* table, const char* name, void* value) {
  _emsPropertyRec* rec = nullptr;
  ems_status st = Prepare(table, name, kPropPointer, &rec);
  if (st == EMS_OK) rec->data.p = value;
  return st;
}

ems_status _emsProperty_getBool(_emsPropertyHash* table, const char* name, bool* out) {
  _emsPropertyRec* rec = nullptr;
  ems_status st = Lookup(table, name, kPropBool, out, &rec);
  if (st == EMS_OK) *out = rec->data.b != 0;
  return st;
}

ems_status _emsProperty_getLong(_emsPropertyHash* table, const char* name, int64_t* out) {
  _emsPropertyRec* rec = nullptr;
  ems_status st = Lookup(table, name, kPropLong, out, &rec);
  if (st == EMS_OK) *out = rec->data.l;
  return st;
}

ems_status _emsProperty_getDouble(_emsPropertyHash* table, const char* name, double* out) {
  _emsPropertyRec* rec = nullptr;
  ems_status st = Lookup(table, name, kPropDouble, out, &rec);
  if (st == EMS_OK) *out = rec->data.d;
  return st;
}

// The returned pointer stays valid only until the name is set again or the table is destroyed,
// since both free the stored text.
ems_status _emsProperty_getString(_emsPropertyHash* table, const char* name, const char** out) {
  _emsPropertyRec* rec = nullptr;
  ems_status st = Lookup(table, name, kPropString, out, &rec);
  if (st == EMS_OK) *out = rec->data.s;
  return st;
}

ems_status _emsProperty_getPointer(_emsPropertyHash* table, const char* name, void** out) {
  _emsPropertyRec* rec = nullptr;
  ems_status st = Lookup(table, name, kPropPointer, out, &rec);
  if (st == EMS_OK) *out = rec->data.p;
  return st;
}

// The buffer starts at 512 bytes and grows as pairs are appended.
ems_status _emsPropertyHash_toString(_emsPropertyHash* table, char** out) {
  if (table == nullptr || out == nullptr) return EMS_INVALID_ARG;
  _emsSafeString* text = nullptr;
  ems_status st = _emsSafeString_create(&text, 512);
  if (st != EMS_OK) return st;
  _emsStrHashIterator it;
  _emsStrHash_IteratorInit(table, &it);
  void* item = nullptr;
  bool first = true;
  while (st == EMS_OK && _emsStrHash_Next(&it, nullptr, &item)) {
    const auto* rec = static_cast<const _emsPropertyRec*>(item);
    // Each value is formatted into a 512-byte local buffer, so a longer string value is cut to 511
    // characters.
    char value[512];
    switch (rec->type) {
      case kPropBool: std::snprintf(value, sizeof value, "%s", rec->data.b ? "TRUE" : "FALSE"); break;
      case kPropLong: std::snprintf(value, sizeof value, "%lld", static_cast<long long>(rec->data.l)); break;
      // `%f` prints six decimals; for example, 1.5 becomes "1.500000".
      case kPropDouble: std::snprintf(value, sizeof value, "%f", rec->data.d); break;
      case kPropString: std::snprintf(value, sizeof value, "%s", rec->data.s ? rec->data.s : "NULL"); break;
      // Pointer values are printed as a fixed marker, never as an address.
      case kPropPointer: std::snprintf(value, sizeof value, "(pointer)"); break;
      default: std::snprintf(value, sizeof value, "UNKNOWN"); break;
    }
    // A comma goes before every pair except the first, giving for example "a=TRUE,b=42".
    if (!first) st = _emsSafeString_append(text, ",");
    first = false;
    if (st == EMS_OK) st = _emsSafeString_append(text, rec->name);
    if (st == EMS_OK) st = _emsSafeString_append(text, "=");
    if (st == EMS_OK) st = _emsSafeString_append(text, value);
  }
  // The caller receives a fresh copy; the working buffer is freed on every path after it was
  // created.
  if (st == EMS_OK) st = _emsSafeString_getStringCopy(text, out);
  _emsSafeString_destroy(text);
  return st;
}

}  // namespace ems
