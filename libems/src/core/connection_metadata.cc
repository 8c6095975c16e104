/*
 * Creates a connection's metadata record, fills its property table with two fixed string entries,
 * and registers it in the object-id registry, writing its id to `*id`. Destroy looks the id up by
 * its own kind and releases it. Failures are recorded in the calling thread's error context with
 * the status text through Fail.
 */
#include "core/connection_metadata.h"

#include <new>

#include "core/error.h"
#include "ems/status.h"

namespace ems {
namespace {

// Records the status text under the function's name and passes the status through unchanged.
ems_status Fail(const char* function, ems_status st) {
  _emsLocalErrorString_Write(function, "%s", emsStatus_GetText(st));
  return st;
}

}  // namespace

ems_status _emsConnectionMetaData_create(uint32_t* id, _emsObjectIdRec* conn) {
  constexpr const char* kName = "_emsConnectionMetaData_create";
  if (id == nullptr) return Fail(kName, EMS_INVALID_ARG);
  auto* md = new (std::nothrow) _emsConnectionMetaData();
  if (md == nullptr) return Fail(kName, EMS_NO_MEMORY);
  md->conn = conn;
  ems_status st = _emsPropertyHash_create(&md->emsProps);
  if (st == EMS_OK) st = _emsProperty_setString(md->emsProps, "JMSXGroupID", "?");
  if (st == EMS_OK) st = _emsProperty_setString(md->emsProps, "JMSXGroupSeq", "?");
  // Registration comes last, so a failed property set-up never leaves an id behind.
  if (st == EMS_OK) st = _emsObjectId_Set(md, id);
  if (st != EMS_OK) {
    // On any failure the unregistered record is handed to Free, and the status is recorded.
    md->Free();
    return Fail(kName, st);
  }
  return EMS_OK;
}

ems_status _emsConnectionMetaData_destroy(uint32_t id) {
  _emsObjectIdRec* obj = nullptr;
  ems_status st = _emsObjectId_GetEx(id, kObjConnectionMetaData, &obj, false, true);
  if (st != EMS_OK) return Fail("_emsConnectionMetaData_destroy", st);
  // The release status is returned directly, without being recorded.
  return _emsObjectId_ReleaseEx(obj, false);
}

}  // namespace ems
