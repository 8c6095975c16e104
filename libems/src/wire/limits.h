// Bounds that the codec applies to bytes received from the server.
//
// A frame is held whole in memory, so its announced length is bounded; the uncompressed size of a
// compressed body is the one length that the received bytes do not bound themselves, so it gets
// a bound of its own (never below the largest frame); nested map and stream values are bounded in
// depth so that a hostile frame cannot exhaust the stack.
#ifndef EMS_WIRE_LIMITS_H_
#define EMS_WIRE_LIMITS_H_

#include <cstdint>

namespace ems {

// The largest frame (header included) that the client accepts from the link.
inline constexpr uint32_t kEmsMaxFrameLength = 64u * 1024 * 1024;
// The largest uncompressed size of a received compressed body.
inline constexpr uint32_t kEmsMaxUncompressedBodySize = kEmsMaxFrameLength;
// How deep map and stream values may nest inside a received body or property.
inline constexpr int kEmsMaxNestingDepth = 32;

}  // namespace ems

#endif  // EMS_WIRE_LIMITS_H_
