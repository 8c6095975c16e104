// Big-endian loads and stores at any alignment, as every number on the EMS wire is big-endian.
//
// Pure functions over caller-owned bytes; the caller guarantees the bytes exist (bounds are
// checked by the buffer and stream layers). Safe from any thread.
#ifndef EMS_WIRE_BYTE_ORDER_H_
#define EMS_WIRE_BYTE_ORDER_H_

#include <cstdint>
#include <cstring>

namespace ems {

inline uint16_t _ems_get_short(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

inline uint32_t _ems_get_int(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

inline uint64_t _ems_get_long(const uint8_t* p) {
  return (uint64_t{_ems_get_int(p)} << 32) | _ems_get_int(p + 4);
}

inline void _ems_set_short(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

inline void _ems_set_int(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

inline void _ems_set_long(uint8_t* p, uint64_t v) {
  _ems_set_int(p, static_cast<uint32_t>(v >> 32));
  _ems_set_int(p + 4, static_cast<uint32_t>(v));
}

inline float _ems_get_float(const uint8_t* p) {
  uint32_t bits = _ems_get_int(p);
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

inline void _ems_set_float(uint8_t* p, float f) {
  uint32_t bits;
  std::memcpy(&bits, &f, sizeof bits);
  _ems_set_int(p, bits);
}

inline double _ems_get_double(const uint8_t* p) {
  uint64_t bits = _ems_get_long(p);
  double d;
  std::memcpy(&d, &bits, sizeof d);
  return d;
}

inline void _ems_set_double(uint8_t* p, double d) {
  uint64_t bits;
  std::memcpy(&bits, &d, sizeof bits);
  _ems_set_long(p, bits);
}

// Swaps a 64-bit value between host and network order in place.
inline void _ems_ntohll(uint64_t* v) {
  uint8_t b[8];
  std::memcpy(b, v, 8);
  *v = _ems_get_long(b);
}

// A double in network byte order, as its raw 64 bits.
inline uint64_t _ems_htond(double d) {
  uint8_t b[8];
  _ems_set_double(b, d);
  uint64_t v;
  std::memcpy(&v, b, 8);
  return v;
}

// Stores a 16-bit value byte by byte exactly as given (already in network order), so that it may
// land on an odd address.
inline void _ems_set_ipport16(void* dst, uint16_t v) { std::memcpy(dst, &v, sizeof v); }

}  // namespace ems

#endif  // EMS_WIRE_BYTE_ORDER_H_
