/*
 * Implements two chained hash tables with integer keys, one with unsigned 32-bit keys and one with
 * signed 64-bit keys, plus C-style wrappers that return EMS_INVALID_ARG for a null table. A key
 * picks its slot by masking with the power-of-two slot count minus one, and each slot holds a
 * singly linked chain with new entries pushed at the head. Both tables share the templated
 * helpers: IterNext and IterRemove walk and unlink through the iterator's pointer to the previous
 * link, and Rehash redistributes entries when Grow doubles the slot array. The entry count nU is
 * kept in step by every insert and removal, including RemoveCurrent.
 */
#include "containers/int_hash.h"

#include <new>

#include "containers/hash.h"

namespace ems {
namespace {

// Shared iteration over slot arrays of singly linked entries (see hash.cc for the rules).
template <class Entry, class Iter, class Slots, class Count>
Entry* IterNext(Iter* it, Slots& slots, Count count) {
  Entry* next = nullptr;
  // Set only by IterRemove: the current entry was unlinked, so *prev now holds its successor. For
  // chain A->B->C with B removed, prev is &A->next, which now points to C, so C is returned and
  // not skipped.
  if (it->noAdvance) {
    it->noAdvance = false;
    next = it->prev != nullptr ? *it->prev : nullptr;
  } else if (it->entry != nullptr) {
    it->prev = &it->entry->next;
    next = it->entry->next;
  }
  // When the chain is exhausted, scans forward to the next non-empty slot; index always names the
  // next slot to visit.
  while (next == nullptr && it->index < count) {
    // Points prev at the slot itself so removing a chain's first entry rewrites the slot head.
    it->prev = &slots[it->index];
    next = slots[it->index];
    ++it->index;
  }
  it->entry = next;
  return next;
}

template <class Entry, class Iter>
bool IterRemove(Iter* it) {
  if (it == nullptr || it->entry == nullptr || it->prev == nullptr) return false;
  Entry* e = it->entry;
  *it->prev = e->next;
  delete e;
  // Clearing entry makes a second RemoveCurrent before the next Next return false, so nU is
  // decremented once per removal.
  it->entry = nullptr;
  it->noAdvance = true;
  return true;
}

// Moves every entry of `old_slots` into `grown`, pushing each at the head of its new chain.
template <class Entry, class Count, class Mask>
void Rehash(std::unique_ptr<Entry*[]>& old_slots, Count old_count, Entry** grown, Mask new_mask) {
  for (Count i = 0; i < old_count; ++i) {
    Entry* e = old_slots[i];
    while (e != nullptr) {
      Entry* next = e->next;
      // Entries are pushed at the head of their new chain, so the order within a chain can change
      // across a Grow.
      Entry*& head = grown[static_cast<uint64_t>(e->key) & static_cast<uint64_t>(new_mask)];
      e->next = head;
      head = e;
      e = next;
    }
  }
}

}  // namespace

// ---- _emsUIntHash ----

_emsUIntHash* _emsUIntHash::Create(uint32_t num_slots) {
  uint32_t n = RoundUpPowerOfTwo(num_slots);
  if (n == 0) return nullptr;
  return NewHashTable<_emsUIntHash>(n);
}

_emsUIntHash::~_emsUIntHash() {
  // The slots check covers a table whose slot array was never set; only entries are freed, never
  // the caller's values.
  for (uint32_t i = 0; slots && i < nA; ++i) {
    for (_emsUIntHashEntry* e = slots[i]; e != nullptr;) {
      _emsUIntHashEntry* next = e->next;
      delete e;
      e = next;
    }
  }
}

ems_status _emsUIntHash::Get(uint32_t key, void** value) const {
  // Example: with 16 slots the mask is 15, so key 37 goes to slot 5.
  for (_emsUIntHashEntry* e = slots[key & mask]; e != nullptr; e = e->next) {
    if (e->key == key) {
      if (value != nullptr) *value = e->value;
      return EMS_OK;
    }
  }
  return EMS_NOT_FOUND;
}

bool _emsUIntHash::Grow() {
  uint32_t n = nA * 2;
  // The array is zero-initialised, so every new chain starts empty; on allocation failure the old
  // slots stay untouched.
  std::unique_ptr<_emsUIntHashEntry*[]> grown(new (std::nothrow) _emsUIntHashEntry*[n]());
  if (!grown) return false;
  Rehash(slots, nA, grown.get(), n - 1);
  slots = std::move(grown);
  nA = n;
  mask = n - 1;
  return true;
}

ems_status _emsUIntHash::Set(uint32_t key, void* value) {
  // A present key is refused before any growth, so a duplicate never grows the table.
  if (Get(key, nullptr) == EMS_OK) return EMS_NOT_PERMITTED;
  // Grows when entries equal slots; at kUIntHashMaxSlots growth stops and chains just lengthen. A
  // failed Grow inserts nothing.
  if (nU == nA && nA < kUIntHashMaxSlots && !Grow()) return EMS_NO_MEMORY;
  auto* e = new (std::nothrow) _emsUIntHashEntry();
  if (e == nullptr) return EMS_NO_MEMORY;
  e->key = key;
  e->value = value;
  // The slot is taken after a possible Grow because the mask may have changed: key 21 is in slot 5
  // with 16 slots but in slot 21 with 32.
  _emsUIntHashEntry*& head = slots[key & mask];
  e->next = head;
  head = e;
  ++nU;
  return EMS_OK;
}

ems_status _emsUIntHash::Remove(uint32_t key, void** value) {
  // Walking a pointer to the link unlinks head and inner entries the same way.
  for (_emsUIntHashEntry** link = &slots[key & mask]; *link != nullptr; link = &(*link)->next) {
    _emsUIntHashEntry* e = *link;
    if (e->key != key) continue;
    *link = e->next;
    if (value != nullptr) *value = e->value;
    delete e;
    --nU;
    return EMS_OK;
  }
  // An absent key gives EMS_INVALID_ARG here, unlike EMS_NOT_FOUND from Get.
  return EMS_INVALID_ARG;
}

void _emsUIntHash::IteratorInit(_emsUIntHashIterator* it) {
  *it = _emsUIntHashIterator{};
  it->hash = this;
}

int _emsUIntHash::Next(_emsUIntHashIterator* it, uint32_t* key, void** value) {
  if (it == nullptr || it->hash == nullptr) return 0;
  _emsUIntHash* h = it->hash;
  _emsUIntHashEntry* e = IterNext<_emsUIntHashEntry>(it, h->slots, h->nA);
  if (e == nullptr) return 0;
  if (key != nullptr) *key = e->key;
  if (value != nullptr) *value = e->value;
  return 1;
}

void _emsUIntHash::RemoveCurrent(_emsUIntHashIterator* it) {
  // The count drops only when an entry was really unlinked.
  if (IterRemove<_emsUIntHashEntry>(it)) --it->hash->nU;
}

_emsUIntHash* _emsUIntHash_Create(uint32_t num_slots) { return _emsUIntHash::Create(num_slots); }

// Returns null so the caller can clear its handle in one assignment.
_emsUIntHash* _emsUIntHash_Destroy(_emsUIntHash* hash) {
  delete hash;
  return nullptr;
}

ems_status _emsUIntHash_Get(_emsUIntHash* hash, uint32_t key, void** value) {
  return hash == nullptr ? EMS_INVALID_ARG : hash->Get(key, value);
}

ems_status _emsUIntHash_Set(_emsUIntHash* hash, uint32_t key, void* value) {
  return hash == nullptr ? EMS_INVALID_ARG : hash->Set(key, value);
}

ems_status _emsUIntHash_Remove(_emsUIntHash* hash, uint32_t key, void** value) {
  return hash == nullptr ? EMS_INVALID_ARG : hash->Remove(key, value);
}

void _emsUIntHash_IteratorInit(_emsUIntHash* hash, _emsUIntHashIterator* it) {
  if (it == nullptr) return;
  if (hash == nullptr) {
    *it = _emsUIntHashIterator{};
    return;
  }
  hash->IteratorInit(it);
}

int _emsUIntHash_Next(_emsUIntHashIterator* it, uint32_t* key, void** value) {
  return _emsUIntHash::Next(it, key, value);
}

void _emsUIntHash_RemoveCurrent(_emsUIntHashIterator* it) { _emsUIntHash::RemoveCurrent(it); }

// ---- _emsLongHash ----

_emsLongHash* _emsLongHash::Create(int64_t num_slots) {
  // Range is checked before the cast to uint32_t; 1000 rounds up to 1024, and the top value rounds
  // to 0x40000000.
  if (num_slots < 1 || num_slots > 0x3FFFFFFE) return nullptr;
  uint32_t n = RoundUpPowerOfTwo(static_cast<uint32_t>(num_slots));
  if (n == 0 || n > 0x40000000u) return nullptr;
  return NewHashTable<_emsLongHash>(n);
}

_emsLongHash::~_emsLongHash() { Empty(); }

// Frees the entries and nulls every slot but keeps the slot count, so the table can be reused.
void _emsLongHash::Empty() {
  for (int32_t i = 0; slots && i < nA; ++i) {
    for (_emsLongHashEntry* e = slots[i]; e != nullptr;) {
      _emsLongHashEntry* next = e->next;
      delete e;
      e = next;
    }
    slots[i] = nullptr;
  }
  nU = 0;
}

ems_status _emsLongHash::Get(int64_t key, void** value) const {
  // Masking a negative key still yields a valid slot: -1 with mask 15 gives 15.
  for (_emsLongHashEntry* e = slots[key & mask]; e != nullptr; e = e->next) {
    if (e->key == key) {
      if (value != nullptr) *value = e->value;
      return EMS_OK;
    }
  }
  return EMS_NOT_FOUND;
}

void _emsLongHash::Grow() {
  int32_t n = nA * 2;
  std::unique_ptr<_emsLongHashEntry*[]> grown(new (std::nothrow) _emsLongHashEntry*[n]());
  // Unlike the unsigned table, a failed Grow is not an error: the insert goes on into the current
  // slots.
  if (!grown) return;  // go on without growth
  Rehash(slots, nA, grown.get(), static_cast<int64_t>(n) - 1);
  slots = std::move(grown);
  nA = n;
  mask = static_cast<int64_t>(n) - 1;
}

ems_status _emsLongHash::SetEx(int64_t key, void* value, void** old_value) {
  // A new key leaves old_value null, so the caller can tell insert from replace.
  if (old_value != nullptr) *old_value = nullptr;
  for (_emsLongHashEntry* e = slots[key & mask]; e != nullptr; e = e->next) {
    if (e->key == key) {
      if (old_value != nullptr) *old_value = e->value;
      // Replacing in place keeps nU and the chain position unchanged.
      e->value = value;
      return EMS_OK;
    }
  }
  // A failed or skipped Grow still lets the new entry be added below.
  if (nU == nA && nA < kLongHashMaxSlots) Grow();
  auto* e = new (std::nothrow) _emsLongHashEntry();
  if (e == nullptr) return EMS_NO_MEMORY;
  e->key = key;
  e->value = value;
  _emsLongHashEntry*& head = slots[key & mask];
  e->next = head;
  head = e;
  ++nU;
  return EMS_OK;
}

ems_status _emsLongHash::RemoveEx(int64_t key, void** value) {
  for (_emsLongHashEntry** link = &slots[key & mask]; *link != nullptr; link = &(*link)->next) {
    _emsLongHashEntry* e = *link;
    if (e->key != key) continue;
    *link = e->next;
    if (value != nullptr) *value = e->value;
    delete e;
    --nU;
    return EMS_OK;
  }
  // An absent key gives EMS_NOT_FOUND here, unlike the unsigned table's EMS_INVALID_ARG.
  return EMS_NOT_FOUND;
}

void _emsLongHash::IteratorInit(_emsLongHashIterator* it) {
  *it = _emsLongHashIterator{};
  it->hash = this;
}

int _emsLongHash::Next(_emsLongHashIterator* it, int64_t* key, void** value) {
  if (it == nullptr || it->hash == nullptr) return 0;
  _emsLongHash* h = it->hash;
  _emsLongHashEntry* e = IterNext<_emsLongHashEntry>(it, h->slots, h->nA);
  if (e == nullptr) return 0;
  if (key != nullptr) *key = e->key;
  if (value != nullptr) *value = e->value;
  return 1;
}

void _emsLongHash::RemoveCurrent(_emsLongHashIterator* it) {
  if (IterRemove<_emsLongHashEntry>(it)) --it->hash->nU;
}

_emsLongHash* _emsLongHash_Create(int64_t num_slots) { return _emsLongHash::Create(num_slots); }
void _emsLongHash_Destroy(_emsLongHash* hash) { delete hash; }

ems_status _emsLongHash_Get(_emsLongHash* hash, int64_t key, void** value) {
  return hash == nullptr ? EMS_INVALID_ARG : hash->Get(key, value);
}

ems_status _emsLongHash_SetEx(_emsLongHash* hash, int64_t key, void* value, void** old_value) {
  return hash == nullptr ? EMS_INVALID_ARG : hash->SetEx(key, value, old_value);
}

ems_status _emsLongHash_RemoveEx(_emsLongHash* hash, int64_t key, void** value) {
  return hash == nullptr ? EMS_INVALID_ARG : hash->RemoveEx(key, value);
}

void _emsLongHash_IteratorInit(_emsLongHash* hash, _emsLongHashIterator* it) {
  if (it == nullptr) return;
  if (hash == nullptr) {
    *it = _emsLongHashIterator{};
    return;
  }
  hash->IteratorInit(it);
}

int _emsLongHash_Next(_emsLongHashIterator* it, int64_t* key, void** value) {
  return _emsLongHash::Next(it, key, value);
}

void _emsLongHash_RemoveCurrent(_emsLongHashIterator* it) { _emsLongHash::RemoveCurrent(it); }

void _emsLongHash_Empty(_emsLongHash* hash) {
  if (hash != nullptr) hash->Empty();
}

}  // namespace ems
