// Chained hash over byte-string keys (`_emsHash`), with a face for NUL-terminated string keys
// (`_emsStrHash_*`).
//
// The order in which entries come out of an iterator reaches the wire (map message fields and
// message properties are written in iteration order), so it is part of the contract: slots in
// ascending order, each chain from its head; a new entry goes to the head of its chain; when the
// table doubles, old slots are walked in ascending order and every entry is pushed at the head of
// its new chain. A key's slot is its hash masked with the slot count − 1.
//
// Keys: a key length of 0 with a non-null key means a NUL-terminated string whose length counts the
// NUL; a hash value of 0 means "compute it". With copyKey the hash owns a copy of the key, else the
// caller keeps the key alive while it is in the hash. Items are the caller's: destroying the hash
// never touches them.
//
// Thread-safety: none; the owner guards the hash.
#ifndef EMS_CONTAINERS_HASH_H_
#define EMS_CONTAINERS_HASH_H_

#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>

#include "ems/status.h"

namespace ems {

inline constexpr uint32_t kKeyOwnedBit = 0x80000000u;

struct _emsHashEntry {
  _emsHashEntry* next = nullptr;
  void* item = nullptr;
  const void* key = nullptr;
  uint32_t keyLen = 0;  // kKeyOwnedBit: the hash owns the key copy; low 31 bits: the length
  uint32_t keyHash = 0;
};

class _emsHash;

struct _emsHashIterator {
  uint32_t index = 0;              // next slot to scan
  _emsHashEntry* entry = nullptr;  // entry last returned
  _emsHashEntry** prev = nullptr;  // the link that points at `entry`
  _emsHash* hash = nullptr;
  bool noAdvance = false;  // `entry` was removed: return what took its place
};

class _emsHash {
 public:
  // Null when `num_slots` is 0 or memory is short. The slot count is rounded up to a power of two.
  static _emsHash* Create(uint32_t num_slots);
  ~_emsHash();
  _emsHash(const _emsHash&) = delete;
  _emsHash& operator=(const _emsHash&) = delete;

  static uint32_t KeyHash(const void* key, uint32_t key_len);

  bool ContainsKey(const void* key, uint32_t key_len, uint32_t key_hash) const;
  void* Get(const void* key, uint32_t key_len, uint32_t key_hash) const;
  // Inserts or replaces; the replaced item goes to `existing` (null when new). EMS_NO_MEMORY.
  ems_status Set(const void* key, uint32_t key_len, uint32_t key_hash, bool copy_key, void* item,
                 void** existing);
  // EMS_NOT_FOUND when absent; the removed item goes to `existing`.
  ems_status Remove(const void* key, uint32_t key_len, uint32_t key_hash, void** existing);

  void IteratorInit(_emsHashIterator* it);
  // 1 with the outputs (each optional) set, 0 at the end.
  static int Next(_emsHashIterator* it, const void** key, uint32_t* key_len, void** item);
  // Removes the entry last returned by Next; the next call returns the entry after it.
  static void RemoveCurrent(_emsHashIterator* it);

  uint32_t size() const { return nU; }
  uint32_t slot_count() const { return nA; }

 private:
  template <class H>
  friend H* NewHashTable(uint32_t n);
  _emsHash() = default;
  static void Normalise(const void* key, uint32_t& key_len, uint32_t& key_hash);
  _emsHashEntry** Find(const void* key, uint32_t key_len, uint32_t key_hash) const;
  void Grow();
  void FreeEntry(_emsHashEntry* e);

  uint32_t nA = 0;
  uint32_t nU = 0;
  uint32_t mask = 0;
  std::unique_ptr<_emsHashEntry*[]> slots;
};

// Flat forms.
_emsHash* _emsHash_Create(uint32_t num_slots);
void _emsHash_Destroy(_emsHash* hash);
uint32_t _emsHash_KeyHash(const void* key, uint32_t key_len);
int _emsHash_ContainsKey(_emsHash* hash, const void* key, uint32_t key_len, uint32_t key_hash);
void* _emsHash_Get(_emsHash* hash, const void* key, uint32_t key_len, uint32_t key_hash);
ems_status _emsHash_SetEx(_emsHash* hash, const void* key, uint32_t key_len, uint32_t key_hash,
                          bool copy_key, void* item, void** existing);
ems_status _emsHash_RemoveEx(_emsHash* hash, const void* key, uint32_t key_len, uint32_t key_hash,
                             void** existing);
void _emsHash_IteratorInit(_emsHash* hash, _emsHashIterator* it);
int _emsHash_NextEx(_emsHashIterator* it, const void** key, uint32_t* key_len, void** item);
int _emsHash_Next(_emsHashIterator* it, const void** key, void** item);
void _emsHash_RemoveCurrent(_emsHashIterator* it);

// String keys: the key length is the string length + 1 (the NUL takes part).
using _emsStrHash = _emsHash;
using _emsStrHashIterator = _emsHashIterator;
_emsStrHash* _emsStrHash_Create(uint32_t num_slots);
void _emsStrHash_Destroy(_emsStrHash* hash);
int _emsStrHash_ContainsKey(_emsStrHash* hash, const char* name);
void* _emsStrHash_Get(_emsStrHash* hash, const char* name);
ems_status _emsStrHash_Set(_emsStrHash* hash, const char* name, bool copy_key, void* item);
ems_status _emsStrHash_SetEx(_emsStrHash* hash, const char* name, bool copy_key, void* item,
                             void** existing);
ems_status _emsStrHash_Remove(_emsStrHash* hash, const char* name);
ems_status _emsStrHash_RemoveEx(_emsStrHash* hash, const char* name, void** existing);
void _emsStrHash_IteratorInit(_emsStrHash* hash, _emsStrHashIterator* it);
int _emsStrHash_Next(_emsStrHashIterator* it, const char** name, void** item);
void _emsStrHash_RemoveCurrent(_emsStrHashIterator* it);

// Rounds up to the next power of two (a power of two stays); 0 stays 0.
uint32_t RoundUpPowerOfTwo(uint32_t n);

// Makes an empty table of kind H (one of the chained hash tables: `slots`, `nA`, `mask`) with
// `n` slots, `n` a power of two; null when out of memory.
template <class H>
H* NewHashTable(uint32_t n) {
  auto* h = new (std::nothrow) H();
  if (h == nullptr) return nullptr;
  h->slots.reset(new (std::nothrow) typename std::remove_reference_t<decltype(h->slots[0])>[n]());
  if (!h->slots) {
    delete h;
    return nullptr;
  }
  h->nA = static_cast<decltype(h->nA)>(n);
  h->mask = static_cast<decltype(h->mask)>(n) - 1;
  return h;
}

}  // namespace ems

#endif  // EMS_CONTAINERS_HASH_H_
