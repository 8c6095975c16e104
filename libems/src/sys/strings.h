// Bounded string functions of the EMS client: every copy and append stays inside the given
// capacity and leaves a terminated text. Thread-safety: pure functions.
#ifndef EMS_SYS_STRINGS_H_
#define EMS_SYS_STRINGS_H_

#include <cstdarg>
#include <cstddef>

namespace ems {

// Copies at most capacity − 1 bytes of `source` (its first `length` bytes; 0 = all of it) and
// terminates. A capacity of 0 copies nothing. Returns the number of bytes copied.
size_t _ems_StringCopy(char* dest, size_t capacity, const char* source, size_t length);
size_t _ems_StringTranslate(char* dest, size_t capacity, const char* source, size_t length);
// Appends to the text in `dest` (a destination without terminator inside the capacity is first
// terminated at its last byte), cutting the result to capacity − 1 bytes. Returns the new length.
size_t _ems_StringCat(char* dest, size_t capacity, const char* source, size_t length);
// The text's length within the capacity (0 for null or capacity 0).
size_t _ems_bufnlen(const char* buf, size_t capacity);
// Formatted output cut to the capacity; the number of characters written (at most capacity − 1).
int _ems_snprintf(char* buf, size_t capacity, const char* format, ...) __attribute__((format(printf, 3, 4)));
int _ems_vsnprintf(char* buf, size_t capacity, const char* format, va_list args);
int _ems_strcasecmp(const char* a, const char* b);
int _ems_strncasecmp(const char* a, const char* b, size_t n);
// A new copy without leading and trailing white space; null for null. Free with _emsMem_Free.
char* _parse_strtrim(const char* text);

}  // namespace ems

#endif  // EMS_SYS_STRINGS_H_
