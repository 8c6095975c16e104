// Internal: the calling thread's error-context slot (its handle id, 0 when none).
#ifndef EMS_CORE_ERROR_CONTEXT_SLOT_H_
#define EMS_CORE_ERROR_CONTEXT_SLOT_H_

#include <cstdint>

namespace ems {

uint32_t& ThreadErrorContextSlot();

}  // namespace ems

#endif  // EMS_CORE_ERROR_CONTEXT_SLOT_H_
