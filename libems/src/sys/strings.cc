/*
 * Bounded copy, append, format and trim helpers that work on caller buffers; each one writes at
 * most capacity bytes including the terminator and reports the length actually stored.
 */
#include "sys/strings.h"

#include <cstdio>
#include <cstring>
#include <strings.h>

#include "containers/mem.h"

namespace ems {

size_t _ems_StringCopy(char* dest, size_t capacity, const char* source, size_t length) {
  if (dest == nullptr || capacity == 0) return 0;
  if (source == nullptr) {
    dest[0] = '\0';
    return 0;
  }
  // A length of 0 measures the whole source; any other length stops at the first NUL within it.
  size_t n = length == 0 ? std::strlen(source) : strnlen(source, length);
  // Example: capacity 8 and source "abcdefghij" store "abcdefg" and return 7.
  if (n > capacity - 1) n = capacity - 1;
  // memmove keeps the copy correct when source and dest overlap.
  std::memmove(dest, source, n);
  dest[n] = '\0';
  return n;
}

size_t _ems_StringTranslate(char* dest, size_t capacity, const char* source, size_t length) {
  // Delegates to _ems_StringCopy without changing any byte.
  return _ems_StringCopy(dest, capacity, source, length);
}

size_t _ems_StringCat(char* dest, size_t capacity, const char* source, size_t length) {
  if (dest == nullptr || capacity == 0) return 0;
  size_t have = strnlen(dest, capacity);
  // A buffer with no NUL inside its capacity has its last byte turned into the terminator, and the
  // append starts there.
  if (have == capacity) {
    dest[capacity - 1] = '\0';
    have = capacity - 1;
  }
  if (source == nullptr) return have;
  size_t n = length == 0 ? std::strlen(source) : strnlen(source, length);
  // Example: capacity 10 holding "abcdef" plus "xyz12" leaves room for 3 bytes, giving "abcdefxyz"
  // and a return of 9.
  if (n > capacity - 1 - have) n = capacity - 1 - have;
  std::memmove(dest + have, source, n);
  dest[have + n] = '\0';
  return have + n;
}

size_t _ems_bufnlen(const char* buf, size_t capacity) {
  if (buf == nullptr || capacity == 0) return 0;
  return strnlen(buf, capacity);
}

int _ems_vsnprintf(char* buf, size_t capacity, const char* format, va_list args) {
  if (buf == nullptr || capacity == 0 || format == nullptr) return 0;
  int n = std::vsnprintf(buf, capacity, format, args);
  if (n < 0) {
    buf[0] = '\0';
    return 0;
  }
  // vsnprintf returns the length the full text would need, so it is capped at what was stored:
  // capacity 5 with "hello world" stores "hell" and returns 4.
  return static_cast<size_t>(n) > capacity - 1 ? static_cast<int>(capacity - 1) : n;
}

int _ems_snprintf(char* buf, size_t capacity, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int n = _ems_vsnprintf(buf, capacity, format, args);
  va_end(args);
  return n;
}

int _ems_strcasecmp(const char* a, const char* b) { return strcasecmp(a, b); }
int _ems_strncasecmp(const char* a, const char* b, size_t n) { return strncasecmp(a, b, n); }

char* _parse_strtrim(const char* text) {
  if (text == nullptr) return nullptr;
  // The same six characters that isspace accepts in the C locale.
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; };
  const char* begin = text;
  while (*begin != '\0' && is_space(*begin)) ++begin;
  const char* end = begin + std::strlen(begin);
  while (end > begin && is_space(end[-1])) --end;
  size_t n = static_cast<size_t>(end - begin);
  // An all-space text gives a new empty string, not null; null here means the allocation failed.
  auto* out = static_cast<char*>(_emsMem_Malloc(n + 1));
  if (out == nullptr) return nullptr;
  std::memcpy(out, begin, n);
  out[n] = '\0';
  return out;
}

}  // namespace ems
