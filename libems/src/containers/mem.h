// Allocation wrappers that tag each allocation with the call site.
//
// A size of 0 is taken as 32 bytes (a calloc count of 0 as 1). A failed allocation returns null and
// hands "malloc failed for %d bytes in %s,%d" (or calloc/realloc/strdup) to the client's general
// trace channel; the caller turns the null into EMS_NO_MEMORY. Memory from these wrappers is freed
// with _emsMem_Free. Thread-safety: as the heap.
#ifndef EMS_CONTAINERS_MEM_H_
#define EMS_CONTAINERS_MEM_H_

#include <cstddef>

namespace ems {

// Receives the failure lines; the client's tracing installs it. Without one nothing is written.
using MemFailureSink = void (*)(const char* line);
void SetMemFailureSink(MemFailureSink sink);

void* _emsMem_Malloc_traced(size_t size, int flag, const char* file, int line);
void* _emsMem_Calloc_traced(size_t count, size_t size, int flag, const char* file, int line);
void* _emsMem_Realloc_traced(void* ptr, size_t size, int flag, const char* file, int line);
char* _emsMem_Strdup_traced(const char* text, int flag, const char* file, int line);
void _emsMem_Free_traced(void* ptr, const char* file, int line);

}  // namespace ems

#define _emsMem_Malloc(size) ::ems::_emsMem_Malloc_traced((size), 0, __FILE__, __LINE__)
#define _emsMem_Calloc(count, size) ::ems::_emsMem_Calloc_traced((count), (size), 0, __FILE__, __LINE__)
#define _emsMem_Realloc(ptr, size) ::ems::_emsMem_Realloc_traced((ptr), (size), 0, __FILE__, __LINE__)
#define _emsMem_Strdup(text) ::ems::_emsMem_Strdup_traced((text), 0, __FILE__, __LINE__)
#define _emsMem_Free(ptr) ::ems::_emsMem_Free_traced((ptr), __FILE__, __LINE__)

#endif  // EMS_CONTAINERS_MEM_H_
