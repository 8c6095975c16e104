/*
 * Hands out ids from one process-wide sequence and keeps, for each registry kind, a map from id to
 * object, so that handles can be looked up, counted and closed. Set reserves a fresh id under the
 * id-space lock and then enters the object under its kind's registry lock. GetEx adds a reference
 * under that registry lock before taking the object's own lock, and ReleaseEx drops references
 * under the same registry lock. Nothing is found or entered until CreateRegistries has published
 * the registries.
 */
#include "core/object_id.h"

#include <array>
#include <mutex>
#include <new>
#include <unordered_map>
#include <unordered_set>

#include "core/library.h"
#include "core/registry_init.h"

namespace ems {
namespace {

// Ids start here and restart here after a wrap, so 0 always means "not registered" (GetEx rejects
// it, ForgetId skips it).
constexpr uint32_t kFirstId = 1001;

struct Registry {
  _emsMutex lock;
  std::unordered_map<uint32_t, _emsObjectIdRec*> hash;  // guarded by lock
};

// Registries by index; see RegistryIndex for the kinds that share one.
constexpr size_t kRegistryCount = 22;

struct Ids {
  _emsMutex key_lock;
  // Starting one below kFirstId makes the first Set hand out 1001.
  uint32_t key_seq = kFirstId - 1;           // guarded by key_lock; last id given out
  // Once set, every later Set must probe key_map, since ids from the earlier round may still be
  // live.
  bool key_wrap = false;                      // guarded by key_lock
  std::unordered_set<uint32_t> key_map;       // guarded by key_lock; ids in use
};

std::array<Registry, kRegistryCount>& Registries() {
  // Never destroyed, so threads still running during process exit can keep using the registries.
  static auto* r = new std::array<Registry, kRegistryCount>();  // lives as long as the process
  return *r;
}

Ids& IdSpace() {
  static auto* ids = new Ids();
  return *ids;
}

// CreateRegistries stores true with release and RegistryFor reads it with acquire, so a thread
// that sees true also sees the built registries.
std::atomic<bool> registries_ready{false};

// -1 for a kind without registry.
int RegistryIndex(uint32_t type) {
  switch (type) {
    case kObjConnection:
    case kObjConnectionMetaData:
      return 0;
    case kObjConsumer:
    case kObjConsumerAlt:
      return 1;
    case kObjDestination:
      return 2;
    case kObjRequestor:
      return 3;
    case kObjProducer:
    case kObjProducerAlt:
      return 4;
    case kObjQueueBrowser:
      return 5;
    case kObjSession:
    case kObjSessionAlt:
      return 6;
    case kObjXaResource:
      return 7;
    case kObjLookupParam:
      return 8;
    case kObjLookupContext:
      return 9;
    case kObjConnectionFactory:
    case kObjConnectionFactoryAlt:
      return 10;
    case kObjSslParams:
      return 11;
    case kObjErrorContext:
      return 12;
    case kObjClientLink:
      return 13;
    // Each of these kinds gets its own registry; for example, kind 25 maps to 14 + 3 = 17.
    case 22: case 23: case 24: case 25: case 26: case 27: case 28:
      return 14 + static_cast<int>(type - 22);
    case kObjAdminLast:
      return 21;
    default:
      return -1;
  }
}

Registry* RegistryFor(uint32_t type) {
  int index = RegistryIndex(type);
  if (index < 0 || !registries_ready.load(std::memory_order_acquire)) return nullptr;
  return &Registries()[static_cast<size_t>(index)];
}

void ForgetId(uint32_t id) {
  // Ids below kFirstId were never put in key_map.
  if (id < kFirstId) return;
  Ids& ids = IdSpace();
  std::lock_guard<_emsMutex> g(ids.key_lock);
  ids.key_map.erase(id);
}

// Frees the object once nobody refers to it any more.
void FreeObject(_emsObjectIdRec* obj) { obj->Free(); }

}  // namespace

void CreateRegistries() {
  Registries();
  IdSpace();
  registries_ready.store(true, std::memory_order_release);
}

bool HasRegistry(uint32_t type) { return RegistryIndex(type) >= 0; }

ems_status _emsObjectId_Set(_emsObjectIdRec* obj, uint32_t* id_out) {
  if (obj == nullptr) return EMS_INVALID_ARG;
  Registry* reg = RegistryFor(obj->type);
  if (reg == nullptr) return EMS_NOT_INITIALIZED;
  Ids& ids = IdSpace();
  uint32_t id = 0;
  {
    std::lock_guard<_emsMutex> g(ids.key_lock);
    // For example, with key_seq at UINT32_MAX the next id is 1001, or the first free one above it.
    if (ids.key_seq == UINT32_MAX) {
      ids.key_seq = kFirstId - 1;
      ids.key_wrap = true;
    }
    ++ids.key_seq;
    if (ids.key_wrap) {
      // After a wrap, search upwards (restarting at the first id) for one not in use.
      uint32_t start = ids.key_seq;
      while (ids.key_map.count(ids.key_seq) != 0) {
        ids.key_seq = ids.key_seq == UINT32_MAX ? kFirstId : ids.key_seq + 1;
        // Coming back round to start means every id from 1001 to UINT32_MAX is in use.
        if (ids.key_seq == start) return EMS_NO_MEMORY;
      }
    }
    id = ids.key_seq;
    try {
      // The id is reserved here, before key_lock is dropped, so no other Set can take it before it
      // reaches the registry.
      ids.key_map.insert(id);
    } catch (const std::bad_alloc&) {
      return EMS_NO_MEMORY;
    }
  }
  {
    std::lock_guard<_emsMutex> g(reg->lock);
    try {
      reg->hash.emplace(id, obj);
    } catch (const std::bad_alloc&) {
      // Returns the reserved id so that it can be given out again.
      ForgetId(id);
      return EMS_NO_MEMORY;
    }
    obj->id.store(id);
  }
  if (id_out != nullptr) *id_out = id;
  return EMS_OK;
}

ems_status _emsObjectId_GetEx(uint32_t id, uint32_t type, _emsObjectIdRec** out, bool lock_on_return,
                              bool remove_on_return) {
  if (id == 0 || out == nullptr) return EMS_INVALID_ARG;
  *out = nullptr;
  if (!HasRegistry(type)) return EMS_NOT_INITIALIZED;
  Registry* reg = RegistryFor(type);
  if (reg == nullptr) return EMS_NOT_INITIALIZED;
  _emsObjectIdRec* obj = nullptr;
  {
    std::lock_guard<_emsMutex> g(reg->lock);
    auto it = reg->hash.find(id);
    if (it == reg->hash.end()) return EMS_NOT_FOUND;
    // Kinds that share a registry must be named exactly: an id entered as kObjConnection looked up
    // as kObjConnectionMetaData gives EMS_INVALID_TYPE.
    if (it->second->type != type) return EMS_INVALID_TYPE;
    obj = it->second;
    // The reference is added under the registry lock, the same lock ReleaseEx decrements under, so
    // the object cannot be freed between this find and the lock below.
    obj->refs.fetch_add(1);
  }
  obj->lock.lock();
  // A close between the find and this lock leaves the object found but invalid; true is passed
  // because the lock is held.
  if (obj->flags.load() & kObjFlagInvalid) {
    _emsObjectId_ReleaseEx(obj, true);
    return EMS_NOT_FOUND;
  }
  if (remove_on_return) {
    bool removed = false;
    {
      std::lock_guard<_emsMutex> g(reg->lock);
      // Checked again under the registry lock so that, of two concurrent removers, only one erases
      // the entry and drops the registry's reference; the other gets EMS_NOT_FOUND.
      if (!(obj->flags.load() & kObjFlagInvalid) && reg->hash.erase(id) == 1) {
        obj->flags.fetch_or(kObjFlagInvalid);
        removed = true;
      }
    }
    if (!removed) {
      _emsObjectId_ReleaseEx(obj, true);
      return EMS_NOT_FOUND;
    }
    ForgetId(id);
    // The registry's reference goes; the lookup's reference keeps the object alive for the caller.
    obj->refs.fetch_sub(1);
  }
  if (!lock_on_return) obj->lock.unlock();
  *out = obj;
  return EMS_OK;
}

ems_status _emsObjectId_ReleaseEx(_emsObjectIdRec* obj, bool is_locked) {
  if (obj == nullptr || !HasRegistry(obj->type)) return EMS_INVALID_ARG;
  // Unlocked first because the lock lives inside the object, which the last reference frees.
  if (is_locked) obj->lock.unlock();
  Registry* reg = RegistryFor(obj->type);
  bool last = false;
  uint32_t forget = 0;
  if (reg != nullptr) {
    std::lock_guard<_emsMutex> g(reg->lock);
    // Decrementing under the registry lock keeps this from interleaving with a lookup's increment:
    // once the count reaches zero the entry is gone before any lookup can find it.
    last = obj->refs.fetch_sub(1) == 1;
    // An object closed through GetEx's removal has no entry left; only a still-registered one is
    // erased and its id freed here.
    if (last && !(obj->flags.load() & kObjFlagInvalid)) {
      uint32_t id = obj->id.load();
      auto it = reg->hash.find(id);
      if (it != reg->hash.end() && it->second == obj) {
        reg->hash.erase(it);
        forget = id;
      }
      obj->flags.fetch_or(kObjFlagInvalid);
    }
  } else {
    last = obj->refs.fetch_sub(1) == 1;
  }
  // Called after the registry lock is released, so key_lock is not held inside it on this path.
  if (forget != 0) ForgetId(forget);
  if (last) FreeObject(obj);
  return EMS_OK;
}

ems_status _emsObjectId_Retain(_emsObjectIdRec* obj) {
  if (obj == nullptr || !HasRegistry(obj->type)) return EMS_INVALID_ARG;
  // Done without the registry lock, so the caller must already hold a reference to the object.
  obj->refs.fetch_add(1);
  return EMS_OK;
}

uint32_t _emsObjectId_GetId(const _emsObjectIdRec* obj) { return obj == nullptr ? 0 : obj->id.load(); }

int _emsObjectId_IsInvalid(const _emsObjectIdRec* obj) {
  return obj == nullptr || (obj->flags.load() & kObjFlagInvalid) ? 1 : 0;
}

void SetNextIdSeqForTesting(uint32_t last_given) {
  Ids& ids = IdSpace();
  std::lock_guard<_emsMutex> g(ids.key_lock);
  // Setting UINT32_MAX makes the next Set wrap to 1001. key_wrap is left unchanged.
  ids.key_seq = last_given;
}

}  // namespace ems
