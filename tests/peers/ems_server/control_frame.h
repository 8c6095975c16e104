// Control frames (frame header, type, response id, properties) read and written by the test peers
// with a small codec of their own, so that what a peer checks does not pass through the client's
// decoder. Properties of the scalar kinds, strings and byte arrays are read and written; nested
// map and stream values and arrays are kept as their raw bytes (read only).
//
// Pure functions and plain values; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quarion::testpeers {

// Typed-value tags of the wire.
enum ValueTag : uint8_t {
  kNullTag = 0,
  kBoolTag = 1,
  kByteTag = 2,
  kShortTag = 4,
  kIntTag = 5,
  kLongTag = 6,
  kStringTag = 9,
  kBytesTag = 10,
  kMapTag = 11,
  kVarLongTag = 17,
};

struct ControlValue {
  uint8_t tag = kNullTag;
  int64_t number = 0;  // booleans, integers (every integral tag)
  std::string bytes;   // strings (without the NUL), byte arrays, raw nested values
};

struct ControlFrame {
  int type = 0;
  int32_t response_id = 0;
  std::vector<std::pair<std::string, ControlValue>> properties;  // in wire order

  const ControlValue* Find(const std::string& name) const;
  // Integral (or boolean) property; none when absent or of another kind.
  std::optional<int64_t> Number(const std::string& name) const;
  // String or byte-array property; none when absent or of another kind.
  std::optional<std::string> Text(const std::string& name) const;
  bool Has(const std::string& name) const { return Find(name) != nullptr; }
};

// The frames of `frames` of type `type`, in order.
std::vector<ControlFrame> FramesOfType(const std::vector<ControlFrame>& frames, int type);

// Whether `frame` is the 9-byte flow response (a header and the type byte 31, no fields).
bool IsFlowResponse(const std::vector<uint8_t>& frame);

// Reads a whole frame (header included). False with `*error` for anything malformed: a wrong
// magic or length, a section other than the properties, a property section whose length does not
// match its content, a value running past the frame.
bool ParseControlFrame(const uint8_t* frame, size_t size, ControlFrame* out, std::string* error);

// Builds a control frame with the given properties in order (scalars, strings and byte arrays).
std::vector<uint8_t> WriteControlFrame(const ControlFrame& frame);

// Helpers to fill ControlFrame::properties.
ControlValue ShortValue(int16_t v);
ControlValue IntValue(int32_t v);
ControlValue LongValue(int64_t v);
ControlValue StringValue(const std::string& v);

// Big-endian 64-bit integers, one after the other ("dlist", "ds").
std::vector<int64_t> ReadLongList(const std::string& bytes);

}  // namespace quarion::testpeers
