// Environment, signals and random numbers for the EMS client.
//
// Thread-safety: the environment functions read the process environment and are as safe as getenv
// (the client never writes the environment). The random functions use OpenSSL's thread-safe pool.
#ifndef EMS_SYS_ENV_H_
#define EMS_SYS_ENV_H_

#include <csignal>
#include <cstddef>
#include <cstdint>

#include "ems/status.h"

namespace ems {

// Copies the variable's value into `buf` (cut to `size` − 1 bytes, always terminated; empty when
// unset) and returns the value's length as copied.
size_t _emsEnv_Get(const char* name, char* buf, size_t size);
// The value's length, 0 when unset.
size_t _emsEnv_GetSize(const char* name);
// The value (first 63 bytes) as a decimal integer: optional sign, leading digits; 0 when unset,
// empty or without digits.
int64_t _emsEnv_GetAsInt(const char* name);

// Installs `handler` for `sig` with an empty mask and no flags; the previous action goes to `old`
// when given. EMS_OK or EMS_OS_ERROR.
ems_status _ems_SetSigHandler(int sig, void (*handler)(int), struct sigaction* old);

// A random integer 0..2147483647 from OpenSSL's generator.
int32_t _ems_rand();
// Mixes the 4 bytes of `seed` into OpenSSL's random pool (0.5 bytes of entropy).
void _ems_srand(uint32_t seed);

}  // namespace ems

#endif  // EMS_SYS_ENV_H_
