/*
 * Keeps a NUL-terminated text in a heap buffer together with its capacity and current length.
 * Create zeroes the buffer, append grows it as needed and copies the source with its terminator,
 * getStringCopy hands out a duplicate, and destroy frees both blocks.
 */
#include "containers/safe_string.h"

#include <cstring>

#include "containers/mem.h"

namespace ems {

ems_status _emsSafeString_create(_emsSafeString** out, int32_t size) {
  if (out == nullptr || size <= 0) return EMS_INVALID_ARG;
  auto* s = static_cast<_emsSafeString*>(_emsMem_Calloc(1, sizeof(_emsSafeString)));
  if (s == nullptr) return EMS_NO_MEMORY;
  s->str = static_cast<char*>(_emsMem_Calloc(1, static_cast<size_t>(size)));
  if (s->str == nullptr) {
    _emsMem_Free(s);
    return EMS_NO_MEMORY;
  }
  s->size = size;
  s->length = 0;
  *out = s;
  return EMS_OK;
}

ems_status _emsSafeString_append(_emsSafeString* text, const char* source) {
  if (text == nullptr) return EMS_INVALID_ARG;
  if (source == nullptr) return EMS_OK;
  size_t add = std::strlen(source);
  int64_t size = text->size;
  while (int64_t{text->length} + static_cast<int64_t>(add) >= size) size += 256;
  // The sum is computed in int64, so it cannot overflow; a size past INT32_MAX is refused as out
  // of memory.
  if (size > INT32_MAX) return EMS_NO_MEMORY;
  if (size != text->size) {
    auto* grown = static_cast<char*>(_emsMem_Realloc(text->str, static_cast<size_t>(size)));
    // On a failed realloc the old buffer and text are kept intact.
    if (grown == nullptr) return EMS_NO_MEMORY;
    text->str = grown;
    text->size = static_cast<int32_t>(size);
  }
  // `add + 1` copies the source's terminator too, so the text stays NUL-terminated.
  std::memcpy(text->str + text->length, source, add + 1);
  text->length += static_cast<int32_t>(add);
  return EMS_OK;
}

ems_status _emsSafeString_getStringCopy(_emsSafeString* text, char** out) {
  if (text == nullptr || out == nullptr) return EMS_INVALID_ARG;
  if (text->str == nullptr) {
    *out = nullptr;
    return EMS_OK;
  }
  *out = _emsMem_Strdup(text->str);
  return *out == nullptr ? EMS_NO_MEMORY : EMS_OK;
}

void _emsSafeString_destroy(_emsSafeString* text) {
  if (text == nullptr) return;
  _emsMem_Free(text->str);
  _emsMem_Free(text);
}

}  // namespace ems
