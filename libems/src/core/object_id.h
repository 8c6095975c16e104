// Handles of the EMS client: reference-counted objects named by small integer ids.
//
// Every object a caller names by handle (connection factory, connection, session, producer,
// consumer, requestor, destination, error context, …) derives from `_emsObjectIdRec`. The object is
// created with one reference (the creator's); `_emsObjectId_Set` gives it an id and enters it in the
// registry of its kind. Lookups (`_emsObjectId_GetEx`) check the kind and add a reference, which the
// caller drops with `_emsObjectId_ReleaseEx`; the object is freed (`Free`, by default `delete`) with
// its last reference, even when a close happened meanwhile. One id space serves all registries, so
// a handle value never names two live objects, even of different kinds.
//
// Thread-safety: all functions here may be called from any thread. Each registry has its own lock,
// held only to find, enter or remove an id; the object's own recursive `lock` is taken after the
// registry lock is released. Reference counts are atomic.
#ifndef EMS_CORE_OBJECT_ID_H_
#define EMS_CORE_OBJECT_ID_H_

#include <atomic>
#include <cstdint>

#include "ems/status.h"
#include "sys/mutex.h"

namespace ems {

// Registry kinds. Kinds on one line share a registry.
enum : uint32_t {
  kObjConnection = 8,
  kObjConsumer = 9,
  kObjDestination = 10,
  kObjRequestor = 11,
  kObjProducer = 12,
  kObjQueueBrowser = 13,
  kObjSession = 14,
  kObjXaResource = 15,
  kObjLookupParam = 16,
  kObjLookupContext = 17,
  kObjConnectionFactory = 18,
  kObjSslParams = 19,
  kObjErrorContext = 20,
  kObjClientLink = 21,
  kObjAdmin = 22,  // 22 to 28 and 34: administration records
  kObjConnectionFactoryAlt = 29,
  kObjConnectionMetaData = 30,
  kObjConsumerAlt = 31,
  kObjProducerAlt = 32,
  kObjSessionAlt = 33,
  kObjAdminLast = 34,
};

inline constexpr uint32_t kObjFlagRedirect = 1u << 0;
inline constexpr uint32_t kObjFlagInvalid = 1u << 1;

// The common header of every registered object.
class _emsObjectIdRec {
 public:
  explicit _emsObjectIdRec(uint32_t type) : type(type) {}
  virtual ~_emsObjectIdRec() = default;
  _emsObjectIdRec(const _emsObjectIdRec&) = delete;
  _emsObjectIdRec& operator=(const _emsObjectIdRec&) = delete;

  // Frees the object when its last reference goes. Pooled objects override it.
  virtual void Free() { delete this; }

  std::atomic<uint32_t> flags{0};  // kObjFlag*; invalid is set under the registry lock
  const uint32_t type;
  std::atomic<uint32_t> id{0};     // 0 until registered
  std::atomic<int64_t> refs{1};
  _emsMutex lock;                  // held by an exported operation for its whole duration
};

// Gives `obj` a new id and enters it in the registry of its kind. Returns EMS_OK with the id in
// `*id_out` (optional), EMS_NOT_INITIALIZED for a kind without registry (or before the library is
// open), EMS_NO_MEMORY when no id is free.
ems_status _emsObjectId_Set(_emsObjectIdRec* obj, uint32_t* id_out);

// Looks `id` up in the registry of `type` and adds a reference. EMS_INVALID_ARG for id 0 or a null
// out-parameter, EMS_NOT_INITIALIZED for a kind without registry, EMS_NOT_FOUND when absent or
// closed, EMS_INVALID_TYPE when the id names an object of another kind. With `lock_on_return` the
// object's lock is held on success. With `remove_on_return` the id is taken out of the registry and
// the registry's reference dropped: the object is closed for every later lookup.
ems_status _emsObjectId_GetEx(uint32_t id, uint32_t type, _emsObjectIdRec** out, bool lock_on_return,
                              bool remove_on_return);

// Drops one reference (after releasing the object's lock when `is_locked`); frees the object with the
// last one. EMS_INVALID_ARG for a null object or a kind without registry.
ems_status _emsObjectId_ReleaseEx(_emsObjectIdRec* obj, bool is_locked);

// One more reference. EMS_INVALID_ARG for a null object or a kind without registry.
ems_status _emsObjectId_Retain(_emsObjectIdRec* obj);

uint32_t _emsObjectId_GetId(const _emsObjectIdRec* obj);    // 0 for null
int _emsObjectId_IsInvalid(const _emsObjectIdRec* obj);     // 1 for null or closed

// Whether `type` has a registry.
bool HasRegistry(uint32_t type);

// Typed lookup for callers that know the concrete class.
template <class T>
ems_status GetObject(uint32_t id, uint32_t type, T** out, bool lock_on_return, bool remove_on_return) {
  if (out == nullptr) return EMS_INVALID_ARG;
  _emsObjectIdRec* obj = nullptr;
  ems_status st = _emsObjectId_GetEx(id, type, &obj, lock_on_return, remove_on_return);
  *out = st == EMS_OK ? static_cast<T*>(obj) : nullptr;
  return st;
}

// For tests: resets the id counter so that the wrap-around can be exercised.
void SetNextIdSeqForTesting(uint32_t last_given);

}  // namespace ems

#endif  // EMS_CORE_OBJECT_ID_H_
