// Counts heap allocations of the benchmark process (malloc, calloc, realloc and everything built on
// them, operator new included) while counting is switched on. In sanitizer builds, whose allocator
// must not be replaced, nothing is counted and the count is 0.
#ifndef BENCH_LIBEMS_ALLOC_COUNTER_H_
#define BENCH_LIBEMS_ALLOC_COUNTER_H_

#include <cstdint>

namespace bench {

void StartCountingAllocations();
// Stops counting and returns the allocations made since the start.
uint64_t StopCountingAllocations();

}  // namespace bench

#endif  // BENCH_LIBEMS_ALLOC_COUNTER_H_
