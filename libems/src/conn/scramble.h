// The two secrets of the connect exchange, shared by the client and any server that speaks to it:
// the handshake's reply to the server's challenge, and the scrambled form of a login password.
//
// The scrambled password is: one form byte (1), 16 random bytes from OpenSSL's generator, then the
// password's bytes each combined with a key stream derived (SHA-256) from those random bytes. Two
// logins with the same password therefore never send the same bytes. It keeps the password out of
// traces and captures; it is no substitute for an encrypted link.
//
// Thread-safety: pure functions (the random generator is OpenSSL's thread-safe one).
#ifndef EMS_CONN_SCRAMBLE_H_
#define EMS_CONN_SCRAMBLE_H_

#include <cstdint>
#include <string>
#include <vector>

#include "ems/status.h"

namespace ems {

inline constexpr uint32_t kHandshakeProtocolId = 0x7799AADDu;
inline constexpr size_t kMaxScrambledPassword = 4104;

// The reply word to the server's challenge word.
uint32_t _ems_HandshakeReply(uint32_t challenge);

// Scrambles `password` (non-empty). EMS_NO_MEMORY when the random generator fails or the result
// would exceed kMaxScrambledPassword bytes.
ems_status _ems_ManglePassword(const std::string& password, std::vector<uint8_t>* out);
// The reverse, for servers. EMS_INVALID_ARG for bytes that are not a scrambled password.
ems_status _ems_UnmanglePassword(const uint8_t* bytes, size_t size, std::string* out);

}  // namespace ems

#endif  // EMS_CONN_SCRAMBLE_H_
