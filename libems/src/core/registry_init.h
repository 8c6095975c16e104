// Internal to the library's initialisation: makes the handle registries ready for use.
#ifndef EMS_CORE_REGISTRY_INIT_H_
#define EMS_CORE_REGISTRY_INIT_H_

namespace ems {

// Called once by _ems_Allocate, under the library lock.
void CreateRegistries();

}  // namespace ems

#endif  // EMS_CORE_REGISTRY_INIT_H_
