/*
 * Implements the chained hash: each slot heads a singly linked list, and an entry's slot is its
 * key hash ANDed with mask. Each public call first runs Normalise, which strips the ownership bit,
 * measures string keys and computes a missing hash. It then uses Find, which returns the link
 * pointing at the match, so Set, Remove and the iterator can rewrite chains in place. Set doubles
 * the table when the entry count reaches the slot count. The iterator keeps the next slot index
 * and the link to its last entry, so RemoveCurrent can unlink that entry and the following Next
 * resumes from its successor.
 */
#include "containers/hash.h"

#include <cstring>
#include <new>

namespace ems {

uint32_t RoundUpPowerOfTwo(uint32_t n) {
  if (n == 0) return 0;
  uint32_t p = 1;
  while (p < n) {
    // Above 2^31 there is no 32-bit power of two to return, so 0 signals failure. For example, 5
    // gives 8 and 8 stays 8.
    if (p == 0x80000000u) return 0;
    p <<= 1;
  }
  return p;
}

_emsHash* _emsHash::Create(uint32_t num_slots) {
  uint32_t n = RoundUpPowerOfTwo(num_slots);
  // RoundUpPowerOfTwo returns 0 both for 0 and for requests above 2^31, so either gives null here.
  if (n == 0) return nullptr;
  return NewHashTable<_emsHash>(n);
}

_emsHash::~_emsHash() {
  for (uint32_t i = 0; slots && i < nA; ++i) {
    _emsHashEntry* e = slots[i];
    while (e != nullptr) {
      _emsHashEntry* next = e->next;
      FreeEntry(e);
      e = next;
    }
  }
}

void _emsHash::FreeEntry(_emsHashEntry* e) {
  if (e->keyLen & kKeyOwnedBit) delete[] static_cast<const char*>(e->key);
  delete e;
}

uint32_t _emsHash::KeyHash(const void* key, uint32_t key_len) {
  if (key == nullptr || key_len == 0) return 0xFFFFFFFFu;
  const auto* b = static_cast<const unsigned char*>(key);
  uint32_t h = 0;
  uint32_t i = 0;
  // Bytes are folded in pairs as big-endian 16-bit units. For the 3-byte key "ab" plus its NUL,
  // the pair gives h = 0x6162 = 24930. The lone last byte then gives 24930 * 39 + 0 = 972270.
  for (; i + 1 < key_len; i += 2) h = h * 39u + ((uint32_t{b[i]} << 8) | b[i + 1]);
  if (i < key_len) h = h * 39u + b[i];
  // A computed 0 is mapped to 0xFFFFFFFF, because callers pass 0 to ask for a computed hash. A
  // null or empty key gets the same value.
  return h == 0 ? 0xFFFFFFFFu : h;
}

void _emsHash::Normalise(const void* key, uint32_t& key_len, uint32_t& key_hash) {
  // Any ownership bit a caller passes is dropped, so lengths stay within 31 bits.
  key_len &= ~kKeyOwnedBit;
  // A null key with length 0 keeps length 0.
  if (key_len == 0 && key != nullptr)
    key_len = static_cast<uint32_t>(std::strlen(static_cast<const char*>(key)) + 1);
  if (key_hash == 0) key_hash = KeyHash(key, key_len);
}

_emsHashEntry** _emsHash::Find(const void* key, uint32_t key_len, uint32_t key_hash) const {
  // Returns the address of the link that points at the match, not the entry itself, so callers can
  // unlink or replace it without walking the chain again.
  _emsHashEntry** link = &slots[key_hash & mask];
  for (; *link != nullptr; link = &(*link)->next) {
    const _emsHashEntry* e = *link;
    // Stored lengths carry the ownership bit, so it is masked off before comparing.
    if ((e->keyLen & ~kKeyOwnedBit) != key_len) continue;
    // After Normalise, length 0 arises only from a null key. It matches another zero-length entry
    // without a memcmp.
    if (key_len == 0 || std::memcmp(e->key, key, key_len) == 0) return link;
  }
  return nullptr;
}

bool _emsHash::ContainsKey(const void* key, uint32_t key_len, uint32_t key_hash) const {
  Normalise(key, key_len, key_hash);
  return Find(key, key_len, key_hash) != nullptr;
}

void* _emsHash::Get(const void* key, uint32_t key_len, uint32_t key_hash) const {
  Normalise(key, key_len, key_hash);
  _emsHashEntry** link = Find(key, key_len, key_hash);
  return link != nullptr ? (*link)->item : nullptr;
}

void _emsHash::Grow() {
  uint32_t n = nA * 2;
  if (n == 0) return;  // no upper bound otherwise; stop only where the count would overflow
  std::unique_ptr<_emsHashEntry*[]> grown(new (std::nothrow) _emsHashEntry*[n]());
  if (!grown) return;  // the entry goes into the fuller table
  uint32_t new_mask = n - 1;
  for (uint32_t i = 0; i < nA; ++i) {
    _emsHashEntry* e = slots[i];
    while (e != nullptr) {
      _emsHashEntry* next = e->next;
      // Entries are placed by their stored keyHash, so no key is rehashed. Each entry is pushed
      // ahead of those already moved into the same chain.
      _emsHashEntry*& head = grown[e->keyHash & new_mask];
      e->next = head;
      head = e;
      e = next;
    }
  }
  slots = std::move(grown);
  nA = n;
  mask = new_mask;
}

ems_status _emsHash::Set(const void* key, uint32_t key_len, uint32_t key_hash, bool copy_key,
                         void* item, void** existing) {
  Normalise(key, key_len, key_hash);
  if (existing != nullptr) *existing = nullptr;
  if (_emsHashEntry** link = Find(key, key_len, key_hash)) {
    _emsHashEntry* e = *link;
    if (existing != nullptr) *existing = e->item;
    // A replace keeps the stored key and its hash and changes only the item.
    e->item = item;
    // If the stored key was borrowed and the caller now asks for a copy, the stored bytes (equal
    // to the new key) are copied so the hash owns them. If that allocation fails, the key stays
    // borrowed and the call still succeeds.
    if (!(e->keyLen & kKeyOwnedBit) && copy_key && e->key != nullptr) {
      char* copy = new (std::nothrow) char[key_len];
      if (copy != nullptr) {
        std::memcpy(copy, e->key, key_len);
        e->key = copy;
        e->keyLen |= kKeyOwnedBit;
      }
    }
    return EMS_OK;
  }
  // The check happens before the new entry exists. With 8 slots and 8 entries the table first
  // doubles to 16, so while growth succeeds the count stays at or below the slot count.
  if (nU >= nA) Grow();
  auto* e = new (std::nothrow) _emsHashEntry();
  if (e == nullptr) return EMS_NO_MEMORY;
  e->item = item;
  e->key = key;
  e->keyLen = key_len;
  e->keyHash = key_hash;
  // A null key is never copied, so copy_key has no effect for it.
  if (copy_key && key != nullptr) {
    char* copy = new (std::nothrow) char[key_len];
    if (copy == nullptr) {
      delete e;
      return EMS_NO_MEMORY;
    }
    std::memcpy(copy, key, key_len);
    e->key = copy;
    e->keyLen |= kKeyOwnedBit;
  }
  _emsHashEntry*& head = slots[key_hash & mask];
  e->next = head;
  head = e;
  ++nU;
  return EMS_OK;
}

ems_status _emsHash::Remove(const void* key, uint32_t key_len, uint32_t key_hash, void** existing) {
  Normalise(key, key_len, key_hash);
  if (existing != nullptr) *existing = nullptr;
  _emsHashEntry** link = Find(key, key_len, key_hash);
  if (link == nullptr) return EMS_NOT_FOUND;
  _emsHashEntry* e = *link;
  *link = e->next;
  if (existing != nullptr) *existing = e->item;
  FreeEntry(e);
  --nU;
  return EMS_OK;
}

void _emsHash::IteratorInit(_emsHashIterator* it) {
  *it = _emsHashIterator{};
  it->hash = this;
}

int _emsHash::Next(_emsHashIterator* it, const void** key, uint32_t* key_len, void** item) {
  if (it == nullptr || it->hash == nullptr) return 0;
  _emsHash* h = it->hash;
  _emsHashEntry* next = nullptr;
  // After RemoveCurrent, prev still points at the link that now holds the removed entry's
  // successor, so that successor is returned without advancing.
  if (it->noAdvance) {
    it->noAdvance = false;
    next = it->prev != nullptr ? *it->prev : nullptr;
  } else if (it->entry != nullptr) {
    it->prev = &it->entry->next;
    next = it->entry->next;
  }
  // Moves on slot by slot. index is always the next slot not yet visited, so a finished iterator
  // keeps returning 0.
  while (next == nullptr && it->index < h->nA) {
    it->prev = &h->slots[it->index];
    next = h->slots[it->index];
    ++it->index;
  }
  it->entry = next;
  if (next == nullptr) return 0;
  if (key != nullptr) *key = next->key;
  if (key_len != nullptr) *key_len = next->keyLen & ~kKeyOwnedBit;
  if (item != nullptr) *item = next->item;
  return 1;
}

void _emsHash::RemoveCurrent(_emsHashIterator* it) {
  // Acts only right after Next has returned an entry. A second call before the next Next does
  // nothing, because entry is then null.
  if (it == nullptr || it->entry == nullptr || it->prev == nullptr) return;
  _emsHash* h = it->hash;
  _emsHashEntry* e = it->entry;
  *it->prev = e->next;
  h->FreeEntry(e);
  --h->nU;
  it->entry = nullptr;
  it->noAdvance = true;
}

_emsHash* _emsHash_Create(uint32_t num_slots) { return _emsHash::Create(num_slots); }
void _emsHash_Destroy(_emsHash* hash) { delete hash; }
uint32_t _emsHash_KeyHash(const void* key, uint32_t key_len) {
  return _emsHash::KeyHash(key, key_len);
}

int _emsHash_ContainsKey(_emsHash* hash, const void* key, uint32_t key_len, uint32_t key_hash) {
  return hash != nullptr && hash->ContainsKey(key, key_len, key_hash) ? 1 : 0;
}

void* _emsHash_Get(_emsHash* hash, const void* key, uint32_t key_len, uint32_t key_hash) {
  return hash != nullptr ? hash->Get(key, key_len, key_hash) : nullptr;
}

ems_status _emsHash_SetEx(_emsHash* hash, const void* key, uint32_t key_len, uint32_t key_hash,
                          bool copy_key, void* item, void** existing) {
  if (hash == nullptr) return EMS_INVALID_ARG;
  return hash->Set(key, key_len, key_hash, copy_key, item, existing);
}

ems_status _emsHash_RemoveEx(_emsHash* hash, const void* key, uint32_t key_len, uint32_t key_hash,
                             void** existing) {
  if (hash == nullptr) return EMS_INVALID_ARG;
  return hash->Remove(key, key_len, key_hash, existing);
}

void _emsHash_IteratorInit(_emsHash* hash, _emsHashIterator* it) {
  if (it == nullptr) return;
  if (hash == nullptr) {
    *it = _emsHashIterator{};
    return;
  }
  hash->IteratorInit(it);
}

int _emsHash_NextEx(_emsHashIterator* it, const void** key, uint32_t* key_len, void** item) {
  return _emsHash::Next(it, key, key_len, item);
}

int _emsHash_Next(_emsHashIterator* it, const void** key, void** item) {
  return _emsHash::Next(it, key, nullptr, item);
}

void _emsHash_RemoveCurrent(_emsHashIterator* it) { _emsHash::RemoveCurrent(it); }

_emsStrHash* _emsStrHash_Create(uint32_t num_slots) { return _emsHash::Create(num_slots); }
void _emsStrHash_Destroy(_emsStrHash* hash) { delete hash; }

// Length 0 and hash 0 make Normalise measure the string including its NUL and compute its hash.
int _emsStrHash_ContainsKey(_emsStrHash* hash, const char* name) {
  return _emsHash_ContainsKey(hash, name, 0, 0);
}

void* _emsStrHash_Get(_emsStrHash* hash, const char* name) {
  return _emsHash_Get(hash, name, 0, 0);
}

ems_status _emsStrHash_Set(_emsStrHash* hash, const char* name, bool copy_key, void* item) {
  return _emsHash_SetEx(hash, name, 0, 0, copy_key, item, nullptr);
}

ems_status _emsStrHash_SetEx(_emsStrHash* hash, const char* name, bool copy_key, void* item,
                             void** existing) {
  return _emsHash_SetEx(hash, name, 0, 0, copy_key, item, existing);
}

ems_status _emsStrHash_Remove(_emsStrHash* hash, const char* name) {
  return _emsHash_RemoveEx(hash, name, 0, 0, nullptr);
}

ems_status _emsStrHash_RemoveEx(_emsStrHash* hash, const char* name, void** existing) {
  return _emsHash_RemoveEx(hash, name, 0, 0, existing);
}

void _emsStrHash_IteratorInit(_emsStrHash* hash, _emsStrHashIterator* it) {
  _emsHash_IteratorInit(hash, it);
}

int _emsStrHash_Next(_emsStrHashIterator* it, const char** name, void** item) {
  const void* key = nullptr;
  int more = _emsHash::Next(it, &key, nullptr, item);
  if (more && name != nullptr) *name = static_cast<const char*>(key);
  return more;
}

void _emsStrHash_RemoveCurrent(_emsStrHashIterator* it) { _emsHash::RemoveCurrent(it); }

}  // namespace ems
