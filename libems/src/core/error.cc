/*
 * Writes failure information into the calling thread's error context. Each function runs through
 * WithOwnContext, which reads the context id from the thread-local slot, looks it up by kind, runs
 * the work and then drops the lookup's reference. With no slot or a failed lookup, nothing
 * happens. VWrite appends the function name to the stack trace and keeps only the first formatted
 * message, prefixed with the local time.
 */
#include "core/error.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "core/error_context_slot.h"

namespace ems {
namespace {

// Runs `fn` on the calling thread's context while holding a reference to it.
template <class F>
void WithOwnContext(F&& fn) {
  uint32_t id = ThreadErrorContextSlot();
  if (id == 0) return;
  _emsErrorContext* ctx = nullptr;
  // A context that was closed or has the wrong kind fails the lookup, and the write is silently
  // skipped.
  if (GetObject(id, kObjErrorContext, &ctx, false, false) != EMS_OK) return;
  fn(*ctx);
  _emsObjectId_ReleaseEx(ctx, false);
}

}  // namespace

uint32_t CurrentErrorContextId() { return ThreadErrorContextSlot(); }

void _emsLocalErrorStorage_Clear() {
  WithOwnContext([](_emsErrorContext& ctx) {
    ctx.errorString[0] = '\0';
    ctx.stackTrace[0] = '\0';
  });
}

void _emsLocalErrorString_Clear() {
  WithOwnContext([](_emsErrorContext& ctx) { ctx.errorString[0] = '\0'; });
}

void _emsLocalErrorString_VWrite(const char* function, const char* format, va_list args) {
  WithOwnContext([&](_emsErrorContext& ctx) {
    const char* name = function != nullptr ? function : "(unknown)";
    // strnlen bounds the read to 5119 characters even if the trace is not terminated.
    size_t trace_len = strnlen(ctx.stackTrace, kErrorBufferSize - 1);
    size_t name_len = std::strlen(name);
    // The name plus its newline must fit within 5119 characters, or it is dropped whole rather
    // than cut; for example, a 5100-character trace and a 20-character name give 5121, so nothing
    // is added.
    if (trace_len + name_len + 1 <= kErrorBufferSize - 1) {
      std::memcpy(ctx.stackTrace + trace_len, name, name_len);
      ctx.stackTrace[trace_len + name_len] = '\n';
      ctx.stackTrace[trace_len + name_len + 1] = '\0';
    }
    // The name is recorded even with a null format; a text is written only while none is stored
    // yet.
    if (format == nullptr || ctx.errorString[0] != '\0') return;
    constexpr size_t kMaxText = kErrorBufferSize - 2;  // 5118 characters
    char message[kMaxText + 1];
    std::vsnprintf(message, sizeof message, format, args);
    time_t now = std::time(nullptr);
    tm local{};
    localtime_r(&now, &local);
    // The stamp "YYYY-MM-DD hh:mm:ss: " takes 21 characters.
    int n = std::snprintf(ctx.errorString, kMaxText + 1, "%04d-%02d-%02d %02d:%02d:%02d: ",
                          local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                          local.tm_min, local.tm_sec);
    // A negative snprintf result counts as 0, and the prefix length is capped at 5118.
    size_t used = n > 0 ? static_cast<size_t>(n) : 0;
    if (used > kMaxText) used = kMaxText;
    // The message gets what is left; after a 21-character stamp that is at most 5097 characters.
    size_t take = strnlen(message, kMaxText - used);
    std::memcpy(ctx.errorString + used, message, take);
    ctx.errorString[used + take] = '\0';
  });
}

void _emsLocalErrorString_Write(const char* function, const char* format, ...) {
  va_list args;
  va_start(args, format);
  _emsLocalErrorString_VWrite(function, format, args);
  va_end(args);
}

}  // namespace ems
