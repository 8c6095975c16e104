// `_emsDpa`: a growable array of non-null pointers.
//
// Items keep their insertion order except after `Remove`, which moves the last item into the freed
// slot. The array never owns its items. Thread-safety: none; the owner guards the array.
#ifndef EMS_CONTAINERS_DPA_H_
#define EMS_CONTAINERS_DPA_H_

#include <cstdint>

#include "ems/status.h"

namespace ems {

class _emsDpa {
 public:
  // Capacity `initial_slots` (values <= 0 give 1), no items; null when memory is short.
  static _emsDpa* Create(int32_t initial_slots);
  ~_emsDpa();
  _emsDpa(const _emsDpa&) = delete;
  _emsDpa& operator=(const _emsDpa&) = delete;

  // Raises the capacity by `count`: EMS_INVALID_ARG below 1, EMS_INSUFFICIENT_BUFFER past
  // 2,147,483,647, EMS_NO_MEMORY.
  ems_status Grow(int32_t count);
  // Appends, doubling the capacity when full. EMS_INVALID_ARG for a null item.
  ems_status Add(void* item);
  ems_status AddDpa(const _emsDpa& other);
  // Index of the first slot holding exactly `item`, else ~count (negative).
  int32_t Find(const void* item) const;
  // Removes `item` (the last item takes its slot) and returns its index, else ~count.
  int32_t Remove(const void* item);
  // Removes the item at `index`, keeping the order. EMS_INVALID_ARG for an index out of range.
  ems_status RemoveIndexOrdered(int32_t index);

  int32_t count() const { return nU; }
  int32_t capacity() const { return nA; }
  void* at(int32_t i) const { return a[i]; }
  void** items() const { return a; }

 private:
  _emsDpa() = default;

  int32_t nU = 0;
  int32_t nA = 0;
  void** a = nullptr;
};

_emsDpa* _emsDpa_Create(int32_t initial_slots);
void _emsDpa_Destroy(_emsDpa* array);
ems_status _emsDpa_Grow(_emsDpa* array, int32_t count);
ems_status _emsDpa_Add(_emsDpa* array, void* item);
ems_status _emsDpa_AddDpa(_emsDpa* array, _emsDpa* other);
_emsDpa* _emsDpa_Copy(_emsDpa* array);  // capacity = the source's item count; null on failure
int32_t _emsDpa_Find(_emsDpa* array, const void* item);
int32_t _emsDpa_Remove(_emsDpa* array, const void* item);
ems_status _emsDpa_RemoveIndexOrdered(_emsDpa* array, int32_t index);

}  // namespace ems

#endif  // EMS_CONTAINERS_DPA_H_
