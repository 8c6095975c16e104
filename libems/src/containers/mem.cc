/*
 * Wraps malloc, calloc, realloc, strdup and free, recording each caller's file and line so that a
 * failed allocation can be reported. Zero sizes are raised to 32 bytes before the heap call, so no
 * wrapper asks the heap for 0 bytes. Failures go to one process-wide sink set by
 * SetMemFailureSink; with no sink they are silent and only the null return remains.
 */
#include "containers/mem.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace ems {
namespace {

// Atomic so a sink installed on one thread is seen by allocations on any other.
std::atomic<MemFailureSink> failure_sink{nullptr};

void ReportFailure(const char* what, size_t bytes, const char* file, int line) {
  MemFailureSink sink = failure_sink.load();
  if (sink == nullptr) return;
  char text[512];
  // Output longer than the buffer is truncated by snprintf; the byte count is printed as an int.
  std::snprintf(text, sizeof text, "%s failed for %d bytes in %s,%d", what, static_cast<int>(bytes),
                file != nullptr ? file : "", line);
  sink(text);
}

}  // namespace

void SetMemFailureSink(MemFailureSink sink) { failure_sink.store(sink); }

void* _emsMem_Malloc_traced(size_t size, int /*flag*/, const char* file, int line) {
  // Raising 0 to 32 keeps a zero-size request from returning null or an unusable pointer.
  if (size == 0) size = 32;
  void* p = std::malloc(size);
  if (p == nullptr) ReportFailure("malloc", size, file, line);
  return p;
}

void* _emsMem_Calloc_traced(size_t count, size_t size, int /*flag*/, const char* file, int line) {
  if (count == 0) count = 1;
  if (size == 0) size = 32;
  void* p = std::calloc(count, size);
  if (p == nullptr) ReportFailure("calloc", count * size, file, line);
  return p;
}

void* _emsMem_Realloc_traced(void* ptr, size_t size, int /*flag*/, const char* file, int line) {
  // Realloc is never called with size 0, so it never acts as a free here.
  if (size == 0) size = 32;
  void* p = std::realloc(ptr, size);
  if (p == nullptr) ReportFailure("realloc", size, file, line);
  return p;
}

char* _emsMem_Strdup_traced(const char* text, int /*flag*/, const char* file, int line) {
  // A null text gives null without a failure report.
  if (text == nullptr) return nullptr;
  // The +1 copies the terminating NUL along with the text.
  size_t n = std::strlen(text) + 1;
  auto* p = static_cast<char*>(std::malloc(n));
  if (p == nullptr) {
    ReportFailure("strdup", n, file, line);
    return nullptr;
  }
  std::memcpy(p, text, n);
  return p;
}

void _emsMem_Free_traced(void* ptr, const char* /*file*/, int /*line*/) { std::free(ptr); }

}  // namespace ems
