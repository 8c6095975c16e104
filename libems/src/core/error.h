// Recording failures in the calling thread's error context.
//
// A failing function records its name (and, where it has one, a text) with
// _emsLocalErrorString_Write. The names form the stack trace, innermost first, ending with the
// exported operation's name; the first text recorded in a call is kept, later ones are dropped.
// Threads without an error context record nothing.
//
// Thread-safety: every function touches only the calling thread's own context.
#ifndef EMS_CORE_ERROR_H_
#define EMS_CORE_ERROR_H_

#include <cstdarg>
#include <cstddef>

#include "core/object_id.h"

namespace ems {

inline constexpr size_t kErrorBufferSize = 5120;

// The per-thread error record (registry kind 20).
class _emsErrorContext : public _emsObjectIdRec {
 public:
  _emsErrorContext() : _emsObjectIdRec(kObjErrorContext) {}

  char errorString[kErrorBufferSize] = {};
  char stackTrace[kErrorBufferSize] = {};
  // Kept for completeness of the record; nothing fills them.
  char savedErrorString[kErrorBufferSize] = {};
  char savedStackTrace[kErrorBufferSize] = {};
};

// Empties the error text and the stack trace of the calling thread's context.
void _emsLocalErrorStorage_Clear();
// Empties only the error text.
void _emsLocalErrorString_Clear();

// Records `function` (null: "(unknown)") in the stack trace unless that would pass 5119 characters,
// and, when `format` is given and no text is recorded yet, the formatted text behind the local time
// ("YYYY-MM-DD hh:mm:ss: "), cut to 5118 characters. A null format records only the name.
void _emsLocalErrorString_Write(const char* function, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
void _emsLocalErrorString_VWrite(const char* function, const char* format, va_list args);

// The calling thread's error context id, 0 when it has none.
uint32_t CurrentErrorContextId();

}  // namespace ems

#endif  // EMS_CORE_ERROR_H_
