// glibc lets a program replace malloc and its family; these forward to glibc's own allocator and
// count the calls. Only this benchmark binary links it.
#include "alloc_counter.h"

#include <atomic>

#ifdef BENCH_NO_ALLOC_COUNT

namespace bench {
void StartCountingAllocations() {}
uint64_t StopCountingAllocations() { return 0; }
}  // namespace bench

#else

#include <cerrno>
#include <cstddef>

extern "C" {
void* __libc_malloc(size_t size);
void __libc_free(void* ptr);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* ptr, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
}

namespace {
std::atomic<bool> g_counting{false};
std::atomic<uint64_t> g_count{0};

inline void Count() {
  if (g_counting.load(std::memory_order_relaxed)) g_count.fetch_add(1, std::memory_order_relaxed);
}
}  // namespace

extern "C" {

void* malloc(size_t size) {
  Count();
  return __libc_malloc(size);
}

void free(void* ptr) { __libc_free(ptr); }

void* calloc(size_t count, size_t size) {
  Count();
  return __libc_calloc(count, size);
}

void* realloc(void* ptr, size_t size) {
  Count();
  return __libc_realloc(ptr, size);
}

void* memalign(size_t alignment, size_t size) {
  Count();
  return __libc_memalign(alignment, size);
}

void* aligned_alloc(size_t alignment, size_t size) {
  Count();
  return __libc_memalign(alignment, size);
}

int posix_memalign(void** out, size_t alignment, size_t size) {
  Count();
  void* p = __libc_memalign(alignment, size);
  if (p == nullptr) return ENOMEM;
  *out = p;
  return 0;
}

}  // extern "C"

namespace bench {

void StartCountingAllocations() {
  g_count.store(0);
  g_counting.store(true);
}

uint64_t StopCountingAllocations() {
  g_counting.store(false);
  return g_count.load();
}

}  // namespace bench

#endif  // BENCH_NO_ALLOC_COUNT
