// Hashes over integer keys: `_emsUIntHash` (unsigned 32-bit keys; the handle table, a link's
// pending responses, a connection's sessions and consumers) and `_emsLongHash` (signed 64-bit keys;
// a session's delivered message ids).
//
// A key's slot is the key masked with the slot count − 1 (no hashing); new entries go to the head
// of their chain; iteration runs over the slots in ascending order, each chain from its head. The
// unsigned-int hash refuses a key that is present (EMS_NOT_PERMITTED) and doubles up to 4,194,304
// slots; the long hash replaces the value of a present key and doubles up to 1,048,576 slots. Past
// those sizes chains grow longer.
//
// Values are the caller's. Thread-safety: none; the owner guards the hash.
#ifndef EMS_CONTAINERS_INT_HASH_H_
#define EMS_CONTAINERS_INT_HASH_H_

#include <cstdint>
#include <memory>

#include "ems/status.h"

namespace ems {

inline constexpr uint32_t kUIntHashMaxSlots = 0x400000;
inline constexpr int32_t kLongHashMaxSlots = 0x100000;

struct _emsUIntHashEntry {
  _emsUIntHashEntry* next = nullptr;
  void* value = nullptr;
  uint32_t key = 0;
};

class _emsUIntHash;

struct _emsUIntHashIterator {
  uint32_t index = 0;
  _emsUIntHashEntry* entry = nullptr;
  _emsUIntHashEntry** prev = nullptr;
  _emsUIntHash* hash = nullptr;
  bool noAdvance = false;
};

class _emsUIntHash {
 public:
  // Null for 0 slots or when memory is short; the count is rounded up to a power of two.
  static _emsUIntHash* Create(uint32_t num_slots);
  ~_emsUIntHash();
  _emsUIntHash(const _emsUIntHash&) = delete;
  _emsUIntHash& operator=(const _emsUIntHash&) = delete;

  ems_status Get(uint32_t key, void** value) const;  // EMS_OK / EMS_NOT_FOUND
  ems_status Set(uint32_t key, void* value);         // EMS_OK / EMS_NOT_PERMITTED / EMS_NO_MEMORY
  ems_status Remove(uint32_t key, void** value);     // EMS_OK / EMS_INVALID_ARG when absent
  void IteratorInit(_emsUIntHashIterator* it);
  static int Next(_emsUIntHashIterator* it, uint32_t* key, void** value);
  static void RemoveCurrent(_emsUIntHashIterator* it);

  uint32_t size() const { return nU; }
  uint32_t slot_count() const { return nA; }

 private:
  template <class H>
  friend H* NewHashTable(uint32_t n);
  _emsUIntHash() = default;
  bool Grow();

  uint32_t nA = 0;
  uint32_t nU = 0;
  uint32_t mask = 0;
  std::unique_ptr<_emsUIntHashEntry*[]> slots;
};

_emsUIntHash* _emsUIntHash_Create(uint32_t num_slots);
_emsUIntHash* _emsUIntHash_Destroy(_emsUIntHash* hash);  // returns null
ems_status _emsUIntHash_Get(_emsUIntHash* hash, uint32_t key, void** value);
ems_status _emsUIntHash_Set(_emsUIntHash* hash, uint32_t key, void* value);
ems_status _emsUIntHash_Remove(_emsUIntHash* hash, uint32_t key, void** value);
void _emsUIntHash_IteratorInit(_emsUIntHash* hash, _emsUIntHashIterator* it);
int _emsUIntHash_Next(_emsUIntHashIterator* it, uint32_t* key, void** value);
void _emsUIntHash_RemoveCurrent(_emsUIntHashIterator* it);

struct _emsLongHashEntry {
  _emsLongHashEntry* next = nullptr;
  void* value = nullptr;
  int64_t key = 0;
};

class _emsLongHash;

struct _emsLongHashIterator {
  int32_t index = 0;
  _emsLongHashEntry* entry = nullptr;
  _emsLongHashEntry** prev = nullptr;
  _emsLongHash* hash = nullptr;
  bool noAdvance = false;
};

class _emsLongHash {
 public:
  // Null unless 1 <= num_slots <= 0x3FFFFFFE, or when memory is short.
  static _emsLongHash* Create(int64_t num_slots);
  ~_emsLongHash();
  _emsLongHash(const _emsLongHash&) = delete;
  _emsLongHash& operator=(const _emsLongHash&) = delete;

  ems_status Get(int64_t key, void** value) const;               // EMS_OK / EMS_NOT_FOUND
  ems_status SetEx(int64_t key, void* value, void** old_value);  // EMS_OK / EMS_NO_MEMORY
  ems_status RemoveEx(int64_t key, void** value);                // EMS_OK / EMS_NOT_FOUND
  void Empty();
  void IteratorInit(_emsLongHashIterator* it);
  static int Next(_emsLongHashIterator* it, int64_t* key, void** value);
  static void RemoveCurrent(_emsLongHashIterator* it);

  int32_t size() const { return nU; }
  int32_t slot_count() const { return nA; }

 private:
  template <class H>
  friend H* NewHashTable(uint32_t n);
  _emsLongHash() = default;
  void Grow();

  int32_t nA = 0;
  int32_t nU = 0;
  int64_t mask = 0;
  std::unique_ptr<_emsLongHashEntry*[]> slots;
};

_emsLongHash* _emsLongHash_Create(int64_t num_slots);
void _emsLongHash_Destroy(_emsLongHash* hash);
ems_status _emsLongHash_Get(_emsLongHash* hash, int64_t key, void** value);
ems_status _emsLongHash_SetEx(_emsLongHash* hash, int64_t key, void* value, void** old_value);
ems_status _emsLongHash_RemoveEx(_emsLongHash* hash, int64_t key, void** value);
void _emsLongHash_IteratorInit(_emsLongHash* hash, _emsLongHashIterator* it);
int _emsLongHash_Next(_emsLongHashIterator* it, int64_t* key, void** value);
void _emsLongHash_RemoveCurrent(_emsLongHashIterator* it);
void _emsLongHash_Empty(_emsLongHash* hash);

}  // namespace ems

#endif  // EMS_CONTAINERS_INT_HASH_H_
