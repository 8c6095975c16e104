// `_emsSafeString`: a growable text buffer that grows in steps of 256 bytes.
//
// Owned by its creator; destroy with _emsSafeString_destroy. Thread-safety: none.
#ifndef EMS_CONTAINERS_SAFE_STRING_H_
#define EMS_CONTAINERS_SAFE_STRING_H_

#include <cstdint>

#include "ems/status.h"

namespace ems {

struct _emsSafeString {
  char* str = nullptr;
  int32_t size = 0;    // buffer bytes
  int32_t length = 0;  // text length
};

// An empty text in a zeroed buffer of `size` bytes. EMS_INVALID_ARG for a null out or size <= 0.
ems_status _emsSafeString_create(_emsSafeString** out, int32_t size);
// Appends `source` (null: nothing happens). EMS_INVALID_ARG for a null text, EMS_NO_MEMORY.
ems_status _emsSafeString_append(_emsSafeString* text, const char* source);
// An owned copy of the text (free with _emsMem_Free); null when the buffer is null.
ems_status _emsSafeString_getStringCopy(_emsSafeString* text, char** out);
void _emsSafeString_destroy(_emsSafeString* text);

}  // namespace ems

#endif  // EMS_CONTAINERS_SAFE_STRING_H_
