// `_emsConnectionMetaData`: the small metadata record every connection makes at set-up and drops
// with itself. It is registered under a handle kind of its own (30), so a metadata id can never be
// taken for a connection, nor a connection id for metadata.
//
// Thread-safety: create/destroy may be called from any thread; the record is not changed after
// creation.
#ifndef EMS_CORE_CONNECTION_METADATA_H_
#define EMS_CORE_CONNECTION_METADATA_H_

#include <cstdint>
#include <string>

#include "containers/property_hash.h"
#include "core/object_id.h"

namespace ems {

class _emsConnectionMetaData : public _emsObjectIdRec {
 public:
  _emsConnectionMetaData() : _emsObjectIdRec(kObjConnectionMetaData) {}
  ~_emsConnectionMetaData() override { _emsPropertyHash_destroy(emsProps); }

  _emsObjectIdRec* conn = nullptr;          // the owning connection (not a reference)
  _emsPropertyHash* emsProps = nullptr;     // "JMSXGroupID" and "JMSXGroupSeq", each "?"
  std::string providerVersion;
};

// Makes and registers the record; its id goes to `*id`. Failures are recorded under
// "_emsConnectionMetaData_create" with the status text.
ems_status _emsConnectionMetaData_create(uint32_t* id, _emsObjectIdRec* conn);
// Closes the record; failures are recorded under "_emsConnectionMetaData_destroy".
ems_status _emsConnectionMetaData_destroy(uint32_t id);

}  // namespace ems

#endif  // EMS_CORE_CONNECTION_METADATA_H_
