/*
 * Implements a growable array of borrowed pointers, plus flat wrappers that check for a null
 * array. Create allocates zeroed slots. Add appends and doubles the capacity through Grow when the
 * array is full, while AddDpa grows by exactly the other array's count. Find is a linear search
 * that returns the bitwise complement of the count on a miss. Remove moves the last item into the
 * gap, while RemoveIndexOrdered shifts the items to keep their order. The wrappers map a null
 * array to EMS_INVALID_ARG, ~0 or null.
 */
#include "containers/dpa.h"

#include <cstring>
#include <new>

namespace ems {

_emsDpa* _emsDpa::Create(int32_t initial_slots) {
  if (initial_slots <= 0) initial_slots = 1;
  auto* d = new (std::nothrow) _emsDpa();
  if (d == nullptr) return nullptr;
  d->a = new (std::nothrow) void*[static_cast<size_t>(initial_slots)]();
  if (d->a == nullptr) {
    delete d;
    return nullptr;
  }
  d->nA = initial_slots;
  return d;
}

_emsDpa::~_emsDpa() { delete[] a; }

ems_status _emsDpa::Grow(int32_t count) {
  if (count < 1) return EMS_INVALID_ARG;
  // The sum is taken in 64 bits, so a capacity near the int32 limit is caught instead of wrapping.
  // For example, nA 1,073,741,824 doubled wants 2,147,483,648 and fails with
  // EMS_INSUFFICIENT_BUFFER.
  int64_t wanted = int64_t{nA} + count;
  if (wanted > 2147483647) return EMS_INSUFFICIENT_BUFFER;
  void** grown = new (std::nothrow) void*[static_cast<size_t>(wanted)]();
  if (grown == nullptr) return EMS_NO_MEMORY;
  // Only the nU used slots are copied; the new tail stays zeroed.
  if (nU > 0) std::memcpy(grown, a, sizeof(void*) * static_cast<size_t>(nU));
  delete[] a;
  a = grown;
  nA = static_cast<int32_t>(wanted);
  return EMS_OK;
}

ems_status _emsDpa::Add(void* item) {
  if (item == nullptr) return EMS_INVALID_ARG;
  if (nU >= nA) {
    // Grows by nA, so a full capacity of 4 becomes 8.
    ems_status st = Grow(nA);
    if (st != EMS_OK) return st;
  }
  a[nU++] = item;
  return EMS_OK;
}

ems_status _emsDpa::AddDpa(const _emsDpa& other) {
  int32_t add = other.nU;
  if (add == 0) return EMS_OK;
  // Grows by exactly the added count, not by doubling: with nU 3, nA 4 and 2 items to add, the
  // capacity becomes 6.
  if (int64_t{nU} + add > nA) {
    ems_status st = Grow(add);
    if (st != EMS_OK) return st;
  }
  std::memcpy(a + nU, other.a, sizeof(void*) * static_cast<size_t>(add));
  nU += add;
  return EMS_OK;
}

int32_t _emsDpa::Find(const void* item) const {
  for (int32_t i = 0; i < nU; ++i) {
    if (a[i] == item) return i;
  }
  // Example: with 3 items a miss returns ~3, which is -4. Every miss is negative, and an empty
  // array gives ~0, which is -1.
  return ~nU;
}

int32_t _emsDpa::Remove(const void* item) {
  int32_t i = Find(item);
  if (i < 0) return i;
  // If the item is the last one, this copies it onto itself, and the next line clears it.
  a[i] = a[nU - 1];
  a[nU - 1] = nullptr;
  --nU;
  return i;
}

ems_status _emsDpa::RemoveIndexOrdered(int32_t index) {
  if (index < 0 || index >= nU) return EMS_INVALID_ARG;
  // memmove is used because the ranges overlap. Removing the last index moves 0 bytes.
  std::memmove(a + index, a + index + 1, sizeof(void*) * static_cast<size_t>(nU - index - 1));
  a[--nU] = nullptr;
  return EMS_OK;
}

_emsDpa* _emsDpa_Create(int32_t initial_slots) { return _emsDpa::Create(initial_slots); }
void _emsDpa_Destroy(_emsDpa* array) { delete array; }

ems_status _emsDpa_Grow(_emsDpa* array, int32_t count) {
  return array == nullptr ? EMS_INVALID_ARG : array->Grow(count);
}

ems_status _emsDpa_Add(_emsDpa* array, void* item) {
  return array == nullptr ? EMS_INVALID_ARG : array->Add(item);
}

ems_status _emsDpa_AddDpa(_emsDpa* array, _emsDpa* other) {
  if (array == nullptr || other == nullptr) return EMS_INVALID_ARG;
  return array->AddDpa(*other);
}

_emsDpa* _emsDpa_Copy(_emsDpa* array) {
  if (array == nullptr) return nullptr;
  // A source with no items gets a capacity of 1, since Create raises 0 to 1.
  _emsDpa* copy = _emsDpa::Create(array->count());
  if (copy == nullptr) return nullptr;
  if (copy->AddDpa(*array) != EMS_OK) {
    delete copy;
    return nullptr;
  }
  return copy;
}

int32_t _emsDpa_Find(_emsDpa* array, const void* item) {
  return array == nullptr ? ~0 : array->Find(item);
}

int32_t _emsDpa_Remove(_emsDpa* array, const void* item) {
  return array == nullptr ? ~0 : array->Remove(item);
}

ems_status _emsDpa_RemoveIndexOrdered(_emsDpa* array, int32_t index) {
  return array == nullptr ? EMS_INVALID_ARG : array->RemoveIndexOrdered(index);
}

}  // namespace ems
