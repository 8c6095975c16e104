/*
 * Reads and writes control frames as byte vectors. Each frame has a big-endian length header, a
 * fixed four-byte marker, a type byte and a 32-bit response id, optionally followed by one
 * properties section of name/value pairs. Reader walks a buffer with bounds checks and decodes
 * big-endian integers and the variable-length var-long. ReadName and ReadValue build on it for
 * ParseControlFrame, while PutUnsigned, PutVarLong and PutString build output for
 * WriteControlFrame. Accessors and helpers then look up properties, filter frames by type and
 * unpack 8-byte integer lists.
 */
#include "control_frame.h"

#include <cstring>

namespace quarion::testpeers {
namespace {

constexpr uint8_t kMagic[4] = {0x99, 0x55, 0xEE, 0xAA};
constexpr uint8_t kPropertiesSection = 23;

class Reader {
 public:
  Reader(const uint8_t* p, size_t n) : p_(p), n_(n) {}
  size_t left() const { return n_ - pos_; }
  size_t pos() const { return pos_; }
  bool Take(size_t count, const uint8_t** out) {
    // Every read goes through this check, so no parse step can read past `n_`.
    if (count > left()) return false;
    *out = p_ + pos_;
    pos_ += count;
    return true;
  }
  bool Unsigned(size_t width, uint64_t* out) {
    const uint8_t* b = nullptr;
    if (!Take(width, &b)) return false;
    uint64_t v = 0;
    // Big-endian: {0x01, 0x2C} with width 2 gives 300.
    for (size_t i = 0; i < width; ++i) v = (v << 8) | b[i];
    *out = v;
    return true;
  }
  bool VarLong(int64_t* out) {
    uint64_t first = 0;
    if (!Unsigned(1, &first)) return false;
    // 0xF0 is the one-byte encoding of -1, the length of a null string or byte array.
    if (first == 0xF0) {
      *out = -1;
      return true;
    }
    if (first < 0x80) {
      *out = static_cast<int64_t>(first);
      return true;
    }
    uint64_t rest = 0;
    // A first byte of the form 10xxxxxx carries 14 bits with one more byte. Bytes 0x81 0x2C give
    // (0x01 << 8) | 0x2C = 300.
    if ((first & 0xC0) == 0x80) {
      if (!Unsigned(1, &rest)) return false;
      *out = static_cast<int64_t>(((first & 0x3F) << 8) | rest);
      return true;
    }
    // A first byte of the form 110xxxxx carries 29 bits with three more bytes.
    if ((first & 0xE0) == 0xC0) {
      if (!Unsigned(3, &rest)) return false;
      *out = static_cast<int64_t>(((first & 0x1F) << 24) | rest);
      return true;
    }
    // Any other first byte gives, in its low four bits, the count of big-endian bytes that follow;
    // more than 8 is rejected.
    const size_t count = first & 0x0F;
    if (count > 8 || !Unsigned(count, &rest)) return false;
    *out = static_cast<int64_t>(rest);
    return true;
  }

 private:
  const uint8_t* p_;
  size_t n_;
  size_t pos_ = 0;
};

bool ReadValue(Reader& r, ControlValue* v) {
  uint64_t tag = 0;
  if (!r.Unsigned(1, &tag)) return false;
  v->tag = static_cast<uint8_t>(tag);
  uint64_t raw = 0;
  const uint8_t* bytes = nullptr;
  switch (v->tag) {
    case kNullTag: return true;
    case kBoolTag:
    case kByteTag:
      if (!r.Unsigned(1, &raw)) return false;
      // Bool is stored as 0 or 1. Byte is sign-extended, so 0xFF becomes -1.
      v->number = v->tag == kBoolTag ? (raw != 0) : static_cast<int8_t>(raw);
      return true;
    case 3:  // char
    case kShortTag:
      if (!r.Unsigned(2, &raw)) return false;
      // The tag-3 value is kept unsigned (0xFFFF becomes 65535), while short is sign-extended
      // (0xFFFF becomes -1).
      v->number = v->tag == kShortTag ? static_cast<int16_t>(raw) : static_cast<int64_t>(raw);
      return true;
    case kIntTag:
      if (!r.Unsigned(4, &raw)) return false;
      v->number = static_cast<int32_t>(raw);
      return true;
    case kLongTag:
      if (!r.Unsigned(8, &raw)) return false;
      v->number = static_cast<int64_t>(raw);
      return true;
    case 7:  // float
    case 8:  // double
      // Tags 7 and 8 have their 4 or 8 bytes consumed to keep the reader aligned, but no number is
      // stored.
      return r.Unsigned(v->tag == 7 ? 4 : 8, &raw);
    case kStringTag: {
      int64_t length = 0;
      if (!r.VarLong(&length)) return false;
      // A length of -1 marks a null string, which is reported with the null tag so Text() gives
      // nothing for it.
      if (length == -1) {
        v->tag = kNullTag;
        return true;
      }
      // The length counts the terminating NUL, so it must be at least 1 and the last byte must be
      // 0; the stored text leaves the NUL out.
      if (length <= 0 || !r.Take(static_cast<size_t>(length), &bytes) || bytes[length - 1] != 0) return false;
      v->bytes.assign(reinterpret_cast<const char*>(bytes), static_cast<size_t>(length - 1));
      return true;
    }
    case kBytesTag: {
      int64_t length = 0;
      if (!r.VarLong(&length)) return false;
      // A null byte array keeps the bytes tag with empty bytes.
      if (length == -1) return true;
      if (length < 0 || !r.Take(static_cast<size_t>(length), &bytes)) return false;
      v->bytes.assign(reinterpret_cast<const char*>(bytes), static_cast<size_t>(length));
      return true;
    }
    case kMapTag:
    case 18: {  // nested map or stream message: int32 body length, body
      // The 32-bit length is limited to 0x7FFFFFFF. The body is kept as raw bytes and not parsed.
      if (!r.Unsigned(4, &raw) || raw > 0x7FFFFFFF || !r.Take(raw, &bytes)) return false;
      v->bytes.assign(reinterpret_cast<const char*>(bytes), raw);
      return true;
    }
    case 12: case 13: case 14: case 15: case 16: {  // arrays: var-long byte length, elements
      int64_t length = 0;
      // Array elements are not decoded; their raw bytes are kept.
      if (!r.VarLong(&length) || length < 0 || !r.Take(static_cast<size_t>(length), &bytes)) return false;
      v->bytes.assign(reinterpret_cast<const char*>(bytes), static_cast<size_t>(length));
      return true;
    }
    case kVarLongTag:
      return r.VarLong(&v->number);
    default:
      return false;
  }
}

// A property name: the string form without a tag (var-long length + 1, the bytes, NUL).
bool ReadName(Reader& r, std::string* out) {
  int64_t length = 0;
  const uint8_t* bytes = nullptr;
  if (!r.VarLong(&length) || length <= 0 || !r.Take(static_cast<size_t>(length), &bytes) || bytes[length - 1] != 0) {
    return false;
  }
  out->assign(reinterpret_cast<const char*>(bytes), static_cast<size_t>(length - 1));
  return true;
}

void PutUnsigned(std::vector<uint8_t>& out, uint64_t v, size_t width) {
  // Writes the low `width` bytes of `v`, most significant first, so values wider than `width` are
  // truncated.
  for (size_t i = width; i > 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * (i - 1))));
}

void PutVarLong(std::vector<uint8_t>& out, int64_t value) {
  const uint64_t v = static_cast<uint64_t>(value);
  if (value == -1) {
    out.push_back(0xF0);
  } else if (v <= 0x7F) {
    out.push_back(static_cast<uint8_t>(v));
  } else if (v <= 0x3FFF) {
    // Setting bit 15 makes the first byte 10xxxxxx: 300 is written as 0x81 0x2C, the inverse of
    // VarLong's two-byte case.
    PutUnsigned(out, v | 0x8000, 2);
  } else if (v <= 0x1FFFFFFF) {
    // Setting bit 31 over 30 leading zero bits makes the first byte 110xxxxx, followed by three
    // more bytes.
    PutUnsigned(out, v | 0xC0000000u, 4);
  } else {
    size_t n = 8;
    while (n > 1 && ((v >> (8 * (n - 1))) & 0xFF) == 0) --n;
    out.push_back(static_cast<uint8_t>(0xE0 | n));
    PutUnsigned(out, v, n);
  }
}

void PutString(std::vector<uint8_t>& out, const std::string& s) {
  // The length includes the NUL that follows, so "ab" is written as 03 'a' 'b' 00, the form
  // ReadName accepts.
  PutVarLong(out, static_cast<int64_t>(s.size()) + 1);
  out.insert(out.end(), s.begin(), s.end());
  out.push_back(0);
}

}  // namespace

const ControlValue* ControlFrame::Find(const std::string& name) const {
  // A linear scan that returns the first property with that name; later duplicates are never
  // found.
  for (const auto& [n, v] : properties) {
    if (n == name) return &v;
  }
  return nullptr;
}

std::optional<int64_t> ControlFrame::Number(const std::string& name) const {
  const ControlValue* v = Find(name);
  if (v == nullptr) return std::nullopt;
  switch (v->tag) {
    // Only integer-like tags count as numbers, so a string property gives nothing here.
    case kBoolTag: case kByteTag: case kShortTag: case kIntTag: case kLongTag: case kVarLongTag: return v->number;
    default: return std::nullopt;
  }
}

std::optional<std::string> ControlFrame::Text(const std::string& name) const {
  const ControlValue* v = Find(name);
  if (v == nullptr || (v->tag != kStringTag && v->tag != kBytesTag)) return std::nullopt;
  return v->bytes;
}

bool ParseControlFrame(const uint8_t* frame, size_t size, ControlFrame* out, std::string* error) {
  *out = ControlFrame{};
  auto fail = [&](const char* what) {
    *error = what;
    return false;
  };
  Reader r(frame, size);
  uint64_t length = 0, type = 0, rid = 0;
  const uint8_t* magic = nullptr;
  if (!r.Unsigned(4, &length) || !r.Take(4, &magic)) return fail("short frame header");
  if (std::memcmp(magic, kMagic, 4) != 0) return fail("bad magic");
  // The header length counts the whole frame, its own four bytes included. It must equal exactly
  // the bytes passed in, so the function takes one complete frame at a time.
  if (length != size) return fail("frame length differs from the bytes received");
  if (!r.Unsigned(1, &type) || !r.Unsigned(4, &rid)) return fail("no type or response id");
  out->type = static_cast<int>(type);
  out->response_id = static_cast<int32_t>(rid);
  // A frame that ends after the response id (13 bytes) is valid and has no properties.
  if (r.left() == 0) return true;
  uint64_t section = 0, section_length = 0;
  if (!r.Unsigned(1, &section) || section != kPropertiesSection) return fail("a section other than the properties");
  // The section length must cover exactly the rest of the frame; no trailing bytes are allowed.
  if (!r.Unsigned(4, &section_length) || section_length != r.left()) return fail("property section length");
  while (r.left() > 0) {
    std::string name;
    ControlValue value;
    if (!ReadName(r, &name)) return fail("property name");
    if (!ReadValue(r, &value)) return fail("property value");
    out->properties.emplace_back(std::move(name), std::move(value));
  }
  return true;
}

std::vector<uint8_t> WriteControlFrame(const ControlFrame& frame) {
  // The four length bytes are reserved as zeros and patched once the size is known. The marker
  // fills the next four.
  std::vector<uint8_t> out(8, 0);
  std::memcpy(out.data() + 4, kMagic, 4);
  out.push_back(static_cast<uint8_t>(frame.type));
  PutUnsigned(out, static_cast<uint32_t>(frame.response_id), 4);
  if (!frame.properties.empty()) {
    out.push_back(kPropertiesSection);
    const size_t length_at = out.size();
    PutUnsigned(out, 0, 4);
    for (const auto& [name, v] : frame.properties) {
      PutString(out, name);
      // Only the tags in the switch have their value written. Any other tag is written as the tag
      // byte alone, which is how a null reads back.
      out.push_back(v.tag);
      switch (v.tag) {
        case kBoolTag: case kByteTag: PutUnsigned(out, static_cast<uint64_t>(v.number), 1); break;
        case kShortTag: PutUnsigned(out, static_cast<uint64_t>(v.number), 2); break;
        case kIntTag: PutUnsigned(out, static_cast<uint64_t>(v.number), 4); break;
        case kLongTag: PutUnsigned(out, static_cast<uint64_t>(v.number), 8); break;
        case kStringTag: PutString(out, v.bytes); break;
        case kBytesTag:
          PutVarLong(out, static_cast<int64_t>(v.bytes.size()));
          out.insert(out.end(), v.bytes.begin(), v.bytes.end());
          break;
        default: break;  // null
      }
    }
    // The section length counts what follows its own four bytes, matching the check in
    // ParseControlFrame.
    const uint64_t length = out.size() - length_at - 4;
    for (size_t i = 0; i < 4; ++i) out[length_at + i] = static_cast<uint8_t>(length >> (8 * (3 - i)));
  }
  const uint64_t total = out.size();
  // The total includes the header itself, so a frame with no properties gets length 13.
  for (size_t i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(total >> (8 * (3 - i)));
  return out;
}

ControlValue ShortValue(int16_t v) { return ControlValue{kShortTag, v, {}}; }
ControlValue IntValue(int32_t v) { return ControlValue{kIntTag, v, {}}; }
ControlValue LongValue(int64_t v) { return ControlValue{kLongTag, v, {}}; }
ControlValue StringValue(const std::string& v) { return ControlValue{kStringTag, 0, v}; }

std::vector<ControlFrame> FramesOfType(const std::vector<ControlFrame>& frames, int type) {
  std::vector<ControlFrame> out;
  for (const ControlFrame& f : frames) {
    // Matching frames are copied in their original order.
    if (f.type == type) out.push_back(f);
  }
  return out;
}

bool IsFlowResponse(const std::vector<uint8_t>& frame) {
  static constexpr uint8_t kFlowResponse[9] = {0x00, 0x00, 0x00, 0x09, 0x99, 0x55, 0xEE, 0xAA, 0x1F};
  // The whole frame must match this fixed byte sequence exactly, in both length and content.
  return frame.size() == sizeof kFlowResponse && std::memcmp(frame.data(), kFlowResponse, sizeof kFlowResponse) == 0;
}

std::vector<int64_t> ReadLongList(const std::string& bytes) {
  std::vector<int64_t> out;
  // Each 8-byte group is read big-endian. A trailing group shorter than 8 bytes is ignored, so 12
  // bytes yield one value.
  for (size_t i = 0; i + 8 <= bytes.size(); i += 8) {
    uint64_t v = 0;
    for (size_t k = 0; k < 8; ++k) v = (v << 8) | static_cast<uint8_t>(bytes[i + k]);
    out.push_back(static_cast<int64_t>(v));
  }
  return out;
}

}  // namespace quarion::testpeers
