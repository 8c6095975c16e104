/*
 * Reads environment variables into bounded buffers, installs signal handlers through sigaction,
 * and draws or seeds random numbers with OpenSSL.
 */
#include "sys/env.h"

#include <openssl/rand.h>

#include <cstdlib>
#include <cstring>

namespace ems {

size_t _emsEnv_Get(const char* name, char* buf, size_t size) {
  if (buf == nullptr || size == 0) return 0;
  buf[0] = '\0';
  const char* value = name != nullptr ? std::getenv(name) : nullptr;
  if (value == nullptr) return 0;
  size_t n = std::strlen(value);
  // Example: a 10-byte value in an 8-byte buffer copies 7 bytes and returns 7.
  if (n > size - 1) n = size - 1;
  std::memcpy(buf, value, n);
  buf[n] = '\0';
  return n;
}

size_t _emsEnv_GetSize(const char* name) {
  const char* value = name != nullptr ? std::getenv(name) : nullptr;
  return value == nullptr ? 0 : std::strlen(value);
}

int64_t _emsEnv_GetAsInt(const char* name) {
  char buf[64];
  // An unset or empty variable returns 0 before strtoll is called; a value longer than 63 bytes is
  // cut before it is parsed.
  if (_emsEnv_Get(name, buf, sizeof buf) == 0) return 0;
  return std::strtoll(buf, nullptr, 10);
}

ems_status _ems_SetSigHandler(int sig, void (*handler)(int), struct sigaction* old) {
  struct sigaction action{};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;
  return sigaction(sig, &action, old) == 0 ? EMS_OK : EMS_OS_ERROR;
}

int32_t _ems_rand() {
  unsigned char bytes[4] = {0, 0, 0, 0};
  RAND_bytes(bytes, sizeof bytes);
  uint32_t v = (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) |
               uint32_t{bytes[3]};
  // Clearing the top bit keeps the result non-negative.
  return static_cast<int32_t>(v & 0x7FFFFFFFu);
}

void _ems_srand(uint32_t seed) {
  unsigned char bytes[4];
  // The seed's bytes are added in host byte order.
  std::memcpy(bytes, &seed, sizeof bytes);
  RAND_add(bytes, sizeof bytes, 0.5);
}

}  // namespace ems
