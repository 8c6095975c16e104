/*
 * Computes the handshake reply word and scrambles or unscrambles a login password. A scrambled
 * password is the form byte, then a salt from RAND_bytes, then the password XORed with a SHA-256
 * key stream that ApplyKeyStream derives from the salt. Because XOR undoes itself, the same
 * function serves both directions.
 */
#include "conn/scramble.h"

#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cstring>

namespace ems {
namespace {

constexpr uint8_t kForm = 1;
constexpr size_t kSaltSize = 16;

void ApplyKeyStream(const uint8_t* salt, const uint8_t* in, size_t size, uint8_t* out) {
  uint8_t block[SHA256_DIGEST_LENGTH];
  for (size_t i = 0; i < size; ++i) {
    // A new block starts every SHA256_DIGEST_LENGTH bytes. For example, byte 40 uses block 1 at
    // offset 8, where block 1 is hashed from the salt followed by the counter 1 in big-endian
    // order.
    if (i % SHA256_DIGEST_LENGTH == 0) {
      uint8_t seed[kSaltSize + 4];
      std::memcpy(seed, salt, kSaltSize);
      uint32_t counter = static_cast<uint32_t>(i / SHA256_DIGEST_LENGTH);
      seed[kSaltSize] = static_cast<uint8_t>(counter >> 24);
      seed[kSaltSize + 1] = static_cast<uint8_t>(counter >> 16);
      seed[kSaltSize + 2] = static_cast<uint8_t>(counter >> 8);
      seed[kSaltSize + 3] = static_cast<uint8_t>(counter);
      SHA256(seed, sizeof seed, block);
    }
    out[i] = in[i] ^ block[i % SHA256_DIGEST_LENGTH];
  }
  OPENSSL_cleanse(block, sizeof block);
}

}  // namespace

uint32_t _ems_HandshakeReply(uint32_t challenge) {
  uint32_t x = challenge ^ kHandshakeProtocolId;
  // Rotates left by 13 bits (13 + 19 = 32) before the multiplication, which wraps modulo 2^32.
  x = (x << 13) | (x >> 19);
  return x * 0x9E3779B1u;
}

ems_status _ems_ManglePassword(const std::string& password, std::vector<uint8_t>* out) {
  if (out == nullptr || password.empty()) return EMS_INVALID_ARG;
  // 1 + 16 + the password size must fit within kMaxScrambledPassword, so passwords of up to 4087
  // bytes are accepted.
  if (1 + kSaltSize + password.size() > kMaxScrambledPassword) return EMS_NO_MEMORY;
  std::vector<uint8_t> bytes(1 + kSaltSize + password.size());
  bytes[0] = kForm;
  if (RAND_bytes(bytes.data() + 1, kSaltSize) != 1) return EMS_NO_MEMORY;
  ApplyKeyStream(bytes.data() + 1, reinterpret_cast<const uint8_t*>(password.data()), password.size(),
                 bytes.data() + 1 + kSaltSize);
  *out = std::move(bytes);
  return EMS_OK;
}

ems_status _ems_UnmanglePassword(const uint8_t* bytes, size_t size, std::string* out) {
  // At least one password byte must follow the 17-byte prefix, so any size of 17 or less is
  // refused.
  if (bytes == nullptr || out == nullptr || size <= 1 + kSaltSize || size > kMaxScrambledPassword ||
      bytes[0] != kForm) {
    return EMS_INVALID_ARG;
  }
  std::string text(size - 1 - kSaltSize, '\0');
  ApplyKeyStream(bytes + 1, bytes + 1 + kSaltSize, text.size(), reinterpret_cast<uint8_t*>(text.data()));
  *out = std::move(text);
  return EMS_OK;
}

}  // namespace ems
