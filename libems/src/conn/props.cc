/*
 * Builds and reads the typed properties that carry the fields of control requests and replies.
 * Each setter creates a property object, fills its value, and then names it and attaches it to the
 * message through Put. Each getter finds a property through Find and checks its type tag before
 * copying the value out. ReplyErrorFields and reply_status.cc build on these getters to turn an
 * error reply into a status.
 */
#include "conn/props.h"

#include "msg/msg.h"
#include "msg/pof.h"

namespace ems {
namespace {

// A null object means creation failed and is reported as EMS_NO_MEMORY. If naming fails, the
// object is destroyed here. After a successful name it goes to _emsMsg_setProperty and is not
// destroyed here, whatever that call returns.
ems_status Put(emsMsgRecord* m, const char* name, _emsMsgPOF* pof) {
  if (pof == nullptr) return EMS_NO_MEMORY;
  ems_status st = _emsMsgPOF_setName(pof, name);
  if (st == EMS_OK) return _emsMsg_setProperty(m, pof);
  _emsMsgPOF_destroy(pof);
  return st;
}

// Every integral setter widens its value to int64_t and lets the tag alone record the width. For
// example, ReqSetByte(m, "dtype", 2) stores 2 tagged kTagByte, and true is stored as 1.
ems_status PutScalar(emsMsgRecord* m, const char* name, uint8_t tag, int64_t v) {
  _emsMsgPOF* pof = _emsMsgPOF_create();
  if (pof != nullptr) _emsMsgPOF_setScalar(pof, tag, v);
  return Put(m, name, pof);
}

ems_status Find(emsMsgRecord* m, const char* name, _emsMsgPOF** pof) {
  *pof = nullptr;
  if (m == nullptr) return EMS_NOT_FOUND;
  ems_status st = _emsMsg_findProperty(m, name, pof);
  if (st != EMS_OK) return st;
  return *pof == nullptr ? EMS_NOT_FOUND : EMS_OK;
}

}  // namespace

ems_status ReqSetBool(emsMsgRecord* m, const char* name, bool v) { return PutScalar(m, name, kTagBoolean, v); }
ems_status ReqSetByte(emsMsgRecord* m, const char* name, int8_t v) { return PutScalar(m, name, kTagByte, v); }
ems_status ReqSetShort(emsMsgRecord* m, const char* name, int16_t v) { return PutScalar(m, name, kTagShort, v); }
ems_status ReqSetInt(emsMsgRecord* m, const char* name, int32_t v) { return PutScalar(m, name, kTagInt, v); }
ems_status ReqSetLong(emsMsgRecord* m, const char* name, int64_t v) { return PutScalar(m, name, kTagLong, v); }

ems_status ReqSetString(emsMsgRecord* m, const char* name, const char* v) {
  _emsMsgPOF* pof = _emsMsgPOF_create();
  if (pof != nullptr && _emsMsgPOF_setString(pof, v) != EMS_OK) {
    _emsMsgPOF_destroy(pof);
    return EMS_NO_MEMORY;
  }
  return Put(m, name, pof);
}

ems_status ReqSetBytes(emsMsgRecord* m, const char* name, const void* bytes, int32_t size) {
  static const uint8_t kNone = 0;
  _emsMsgPOF* pof = _emsMsgPOF_create();
  // With a size of zero or less the setter gets the static byte instead of `bytes`. This lets
  // empty properties sent with a null pointer, such as "ds" and "rql", still have a non-null
  // source.
  if (pof != nullptr && _emsMsgPOF_setBytes(pof, size > 0 ? bytes : &kNone, size, true) != EMS_OK) {
    _emsMsgPOF_destroy(pof);
    return EMS_NO_MEMORY;
  }
  return Put(m, name, pof);
}

ems_status ReplyGetLong(emsMsgRecord* m, const char* name, int64_t* v) {
  _emsMsgPOF* pof = nullptr;
  ems_status st = Find(m, name, &pof);
  if (st != EMS_OK) return st;
  // Any integral width is widened: a short 7 reads as 7, and a byte -1 reads as -1. Booleans and
  // strings give EMS_CONVERSION_FAILED.
  switch (pof->type) {
    case kTagByte: *v = pof->data.i8; return EMS_OK;
    case kTagShort: *v = pof->data.i16; return EMS_OK;
    case kTagInt: *v = pof->data.i32; return EMS_OK;
    case kTagLong: case kTagVarLong: *v = pof->data.i64; return EMS_OK;
    default: return EMS_CONVERSION_FAILED;
  }
}

ems_status ReplyGetBool(emsMsgRecord* m, const char* name, bool* v) {
  _emsMsgPOF* pof = nullptr;
  ems_status st = Find(m, name, &pof);
  if (st != EMS_OK) return st;
  if (pof->type != kTagBoolean) return EMS_CONVERSION_FAILED;
  *v = pof->data.b;
  return EMS_OK;
}

ems_status ReplyGetString(emsMsgRecord* m, const char* name, std::string* v) {
  _emsMsgPOF* pof = nullptr;
  ems_status st = Find(m, name, &pof);
  if (st != EMS_OK) return st;
  if (pof->type != kTagString || pof->data.ptr == nullptr) return EMS_CONVERSION_FAILED;
  *v = static_cast<const char*>(pof->data.ptr);
  return EMS_OK;
}

ems_status ReplyGetBytes(emsMsgRecord* m, const char* name, std::string* v) {
  _emsMsgPOF* pof = nullptr;
  ems_status st = Find(m, name, &pof);
  if (st != EMS_OK) return st;
  if (pof->type != kTagBytes) return EMS_CONVERSION_FAILED;
  v->assign(static_cast<const char*>(pof->data.ptr), pof->data.ptr != nullptr ? pof->dataSize : 0);
  return EMS_OK;
}

void ReplyErrorFields(emsMsgRecord* reply, int32_t* frame_type, bool* has_err, int32_t* err, bool* has_desc,
                      std::string* desc) {
  *frame_type = reply->type;
  // v stays 0 when "err" is absent or not integral, so *err is then 0 with *has_err false. A long
  // outside the int32_t range is truncated by the cast.
  int64_t v = 0;
  *has_err = ReplyGetLong(reply, "err", &v) == EMS_OK;
  *err = static_cast<int32_t>(v);
  *has_desc = ReplyGetString(reply, "desc", desc) == EMS_OK;
}

}  // namespace ems
