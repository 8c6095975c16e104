// The frame reader: one received frame into a message record, and the lazy decoding of its
// properties and body. Every length read from the frame is checked against the bytes present.
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/error.h"
#include "msg/msg.h"
#include "wire/byte_order.h"

namespace ems {

namespace {

// Function name used for every error text written while reading a frame.
constexpr const char* kReadName = "_emsMsg_read";
// The property that mirrors the delivery count taken from the header fields.
constexpr const char* kDeliveryCountName = "JMSXDeliveryCount";

// Writes the text and returns EMS_EXCEPTION. _emsMsg_CreateFromBytes does not add a status text
// when it gets EMS_EXCEPTION.
ems_status Corrupt(const char* text) {
  _emsLocalErrorString_Write(kReadName, "%s", text);
  return EMS_EXCEPTION;
}

// Keeps the parts of the frame that must outlive the link's buffer: the header-and-properties part
// and the body section (as far as its bytes are present), both in one allocation.
ems_status CopyPass(emsMsgRecord* m, const uint8_t* f, uint32_t total) {
  uint32_t pos = 13;
  // Steps over one section: a tag byte, a length of `len_size` bytes, then that many bytes. The
  // end is clamped to the frame; for example, pos 13, a 2-byte length of 100 and total 50 leave
  // pos at 50. A negative 4-byte length counts as 0. It returns false, with pos unchanged, when
  // the tag and length do not fit.
  auto skip = [&](uint32_t len_size) {
    if (pos >= total || total - pos < 1 + len_size) return false;
    uint32_t len = len_size == 2 ? _ems_get_short(f + pos + 1) : _ems_get_int(f + pos + 1);
    if (len_size == 4 && static_cast<int32_t>(len) < 0) len = 0;
    uint64_t end = uint64_t{pos} + 1 + len_size + len;
    pos = end > total ? total : static_cast<uint32_t>(end);
    return true;
  };
  if (pos > total) pos = total;
  // A header section is looked for only for frame types from kFrameBytesMsg to kFrameDataMsg; the
  // properties section is looked for in every case.
  if (m->type >= kFrameBytesMsg && m->type <= kFrameDataMsg && pos < total && f[pos] == kSectionHeader) skip(2);
  if (pos < total && f[pos] == kSectionProperties) skip(4);
  int32_t body_len = 0;
  uint32_t body_present = 0;
  if (pos < total && f[pos] == kSectionBody && total - pos >= 5) {
    body_len = static_cast<int32_t>(_ems_get_int(f + pos + 1));
    if (body_len > 0) {
      const uint32_t present = total - pos - 5;
      // Copies only the body bytes actually present; for example, an announced 100 bytes with 60
      // left after the 5-byte prefix copies 60.
      body_present = static_cast<uint32_t>(body_len) > present ? present : static_cast<uint32_t>(body_len);
    }
  }
  const uint64_t body_copy = body_len > 0 ? 4 + uint64_t{body_present} : 0;
  // One allocation holds the leading frame part and the body copy. If both sizes are 0, one byte
  // is allocated so that `wireBlock` is never null after success.
  auto* block = static_cast<uint8_t*>(std::malloc(pos + body_copy == 0 ? 1 : pos + body_copy));
  if (block == nullptr) return EMS_NO_MEMORY;
  m->wireBlock = block;
  // `wireHeaders` starts at frame offset 0, so offsets that ParsePass records in the same frame
  // index it directly.
  m->wireHeaders = block;
  m->wireHeadersSize = pos;
  if (pos > 0) std::memcpy(block, f, pos);
  if (body_copy > 0) {
    // The body is kept as a 4-byte length followed by its data, without the section tag. It lives
    // inside the block and is freed with it.
    m->wireBody = block + pos;
    m->wireBodyInBlock = true;
    // The announced length stays: a body cut short by the frame then reads as corrupt.
    _ems_set_int(m->wireBody, static_cast<uint32_t>(body_len));
    std::memcpy(m->wireBody + 4, f + pos + 5, body_present);
    m->wireBodySize = static_cast<uint32_t>(body_copy);
  }
  return EMS_OK;
}

ems_status ReadText(_emsStream* s, char** field, uint8_t flag, emsMsgRecord* m) {
  const char* text;
  int32_t size;
  bool ref;
  // When `ref` is set, `text` points into the stream's buffer rather than into a new allocation.
  ems_status st = _emsStream_readString(s, &text, &size, &ref);
  if (st != EMS_OK) return st;
  // The old value is freed only if it was not a reference into the frame. The flag then records
  // whether the new value is one.
  if (!(m->headersWireFlags & flag)) std::free(*field);
  m->headersWireFlags = static_cast<uint8_t>(ref ? (m->headersWireFlags | flag) : (m->headersWireFlags & ~flag));
  *field = const_cast<char*>(text);
  return EMS_OK;
}

// The header fields, read from `wireHeaders` so that texts may point into it.
ems_status ReadHeaders(emsMsgRecord* m, uint32_t offset, uint32_t len) {
  // The parser is bounded to the end of the section, so field reads cannot run past it into the
  // properties.
  if (uint64_t{offset} + len > m->wireHeadersSize) return Corrupt("Corrupted message headers");
  ScopedParser s_parser(m->wireHeaders, offset + len);
  _emsStream* s = s_parser.get();
  s->pos = offset;
  // Fixed fields come first, in this order: priority, mode, redelivered count, session id,
  // destination and expiration. Tagged optional fields follow until the section ends.
  uint8_t priority = 0, mode = 0, redelivered = 0;
  ems_status st = _emsStream_readUnsignedByte(s, &priority);
  if (st == EMS_OK) st = _emsStream_readUnsignedByte(s, &mode);
  if (st == EMS_OK) st = _emsStream_readUnsignedByte(s, &redelivered);
  if (st == EMS_OK) {
    m->JMSPriority = priority;
    m->JMSDeliveryMode = mode;
    // The redelivered byte gives the starting count; for example, 2 gives a delivery count of 3.
    m->deliveryCount = redelivered + 1;
    m->JMSRedelivered = redelivered != 0;
    st = _emsStream_readVarLong(s, &m->sessid);
  }
  _emsDestination* d = nullptr;
  if (st == EMS_OK) st = _emsStream_readDestination(s, true, &d);
  if (st == EMS_OK) {
    // The new destination replaces the old one, whose reference is released.
    _emsDestination_Release(m->JMSDestination);
    m->JMSDestination = d;
    st = _emsStream_readVarLong(s, &m->JMSExpiration);
  }
  while (st == EMS_OK && _emsStream_remaining(s) > 0) {
    uint8_t tag;
    st = _emsStream_readUnsignedByte(s, &tag);
    if (st != EMS_OK) break;
    switch (tag) {
      case kFieldTimestamp: st = _emsStream_readLong(s, &m->JMSTimestamp); break;
      case kFieldReplyTo:
        st = _emsStream_readDestination(s, true, &d);
        if (st == EMS_OK) {
          _emsDestination_Release(m->JMSReplyTo);
          m->JMSReplyTo = d;
        }
        break;
      case kFieldType: st = ReadText(s, &m->JMSType, kWireType, m); break;
      case kFieldMessageId: st = ReadText(s, &m->JMSMessageID, kWireMessageId, m); break;
      case kFieldCorrelationId: st = ReadText(s, &m->JMSCorrelationID, kWireCorrelationId, m); break;
      case kFieldEncoding: st = ReadText(s, &m->encoding, kWireEncoding, m); break;
      case kFieldCompressed: {
        uint8_t b;
        st = _emsStream_readUnsignedByte(s, &b);
        m->compressed = st == EMS_OK && b == 1;
        break;
      }
      case kFieldDeliveryCount: {
        int64_t n;
        st = _emsStream_readTypedLong(s, &n);
        // A tagged count can only raise the count, never lower it. For example, n = 4 with a count
        // of 3 gives 5, while n = 1 leaves 3. The bound n < INT32_MAX keeps n + 1 within int32_t.
        if (st == EMS_OK && n >= 0 && n < INT32_MAX && n + 1 > m->deliveryCount) m->deliveryCount = static_cast<int32_t>(n + 1);
        break;
      }
      case kFieldDeliveryTime: st = _emsStream_readTypedLong(s, &m->JMSDeliveryTime); break;
      // Unknown tags are skipped as whole objects so that later fields are still read.
      default: st = _emsStream_skipObject(s); break;
    }
  }
  // Every read failure except EMS_NO_MEMORY is reported as corrupted headers.
  if (st != EMS_OK) return st == EMS_NO_MEMORY ? st : Corrupt("Corrupted message headers");
  return EMS_OK;
}

// Walks the whole frame: the RV header, the type byte, and an optional 4-byte response id when at
// least 4 bytes remain. The header section is decoded at once. The properties and body sections
// only have their offsets recorded and are skipped; the lift functions decode them later from the
// copies CopyPass made.
ems_status ParsePass(emsMsgRecord* m, const uint8_t* f, uint32_t total) {
  ScopedParser s_parser(f, total);
  _emsStream* s = s_parser.get();
  int32_t len;
  uint8_t type;
  ems_status st = _emsStream_readRvHeader(s, &len);
  if (st == EMS_OK) st = _emsStream_readUnsignedByte(s, &type);
  if (st == EMS_OK && _emsStream_remaining(s) >= 4) st = _emsStream_readInt(s, &m->responseID);
  while (st == EMS_OK && _emsStream_remaining(s) > 0) {
    uint8_t section;
    st = _emsStream_readUnsignedByte(s, &section);
    if (st != EMS_OK) break;
    switch (section) {
      case kSectionHeader: {
        uint16_t hlen;
        st = _emsStream_readUnsignedShort(s, &hlen);
        if (st != EMS_OK) break;
        if (hlen > _emsStream_remaining(s)) {
          st = Corrupt("Corrupted message headers");
          break;
        }
        st = ReadHeaders(m, s->pos, hlen);
        // The section is stepped over by its announced length, whatever ReadHeaders consumed.
        s->pos += hlen;
        break;
      }
      case kSectionProperties:
        m->propsOffset = s->pos;
        m->propsLifted = false;
        st = _emsStream_skipLength(s, 4);
        break;
      case kSectionBody:
        m->bodyOffset = s->pos;
        st = _emsStream_skipLength(s, 4);
        break;
      case kSectionConsumers: st = _emsStream_skipLength(s, 2); break;
      case kSectionSequence: st = _emsStream_readVarLong(s, &m->sequenceID); break;
      default: {
        int64_t skip;
        st = _emsStream_readVarLong(s, &skip);
        // A length of -1 means there is nothing to skip. Any other negative length, or one past
        // the frame, fails.
        if (st != EMS_OK || skip == -1) break;
        if (skip < 0 || static_cast<uint64_t>(skip) > _emsStream_remaining(s)) {
          st = EMS_EXCEPTION;
          break;
        }
        s->pos += static_cast<uint32_t>(skip);
        break;
      }
    }
  }
  // Running out of data in the middle of a section counts as a corrupt frame.
  if (st == EMS_MSG_EOF || st == EMS_EOF) st = EMS_EXCEPTION;
  return st;
}

}  // namespace

// The first four bytes give the frame length, which must exceed the fixed header and fit in
// `size`. Bytes past it are ignored. Byte 8 is the frame type. Types outside the typed range get a
// generic record that still stores the type. The steps run in order: copy, parse, add the delivery
// count, then lock. On any failure the record is released and `*out` stays null.
ems_status _emsMsg_CreateFromBytes(emsMsgRecord** out, const uint8_t* bytes, uint32_t size) {
  if (out == nullptr) return EMS_INVALID_ARG;
  *out = nullptr;
  if (bytes == nullptr || size < kEmsFrameHeaderSize + 1) return Corrupt("Corrupted message buffer");
  const int32_t total = static_cast<int32_t>(_ems_get_int(bytes));
  if (total <= static_cast<int32_t>(kEmsFrameHeaderSize) || static_cast<uint32_t>(total) > size ||
      std::memcmp(bytes + 4, kEmsFrameMagic, 4) != 0) {
    return Corrupt("Corrupted message buffer");
  }
  const auto len = static_cast<uint32_t>(total);
  const int32_t type = bytes[8];
  emsMsgRecord* m = nullptr;
  ems_status st = type >= kFrameBytesMsg && type <= kFrameMapMsg ? _emsMsg_createWithType(&m, type) : _emsMsg_createEx(&m);
  if (st != EMS_OK) return st;
  m->type = type;
  // New records count their properties and body as decoded; a received body waits for access.
  m->bodyLifted = true;
  st = CopyPass(m, bytes, len);
  if (st == EMS_OK) st = ParsePass(m, bytes, len);
  if (st == EMS_OK && m->wireBody != nullptr) m->bodyLifted = false;
  if (st == EMS_OK) {
    // The header's delivery count is stored as an int property in the properties map.
    // _emsMsg_liftProperties later drops any received entry of the same name, so this value wins.
    _emsMsgPOF* count = _emsMsgPOF_create();
    if (count == nullptr) {
      st = EMS_NO_MEMORY;
    } else {
      _emsMsgPOF_setStaticName(count, kDeliveryCountName);
      _emsMsgPOF_setScalar(count, kTagInt, m->deliveryCount);
      _emsMsg_makeProps(m)->Put(count);
    }
  }
  if (st != EMS_OK) {
    // No status text is added for EMS_EXCEPTION.
    if (st != EMS_EXCEPTION) _emsLocalErrorString_Write(kReadName, "%s", emsStatus_GetText(st));
    _emsLocalErrorString_Write("_emsMsg_CreateFromBytes", nullptr);
    _emsMsg_release(m);
    return st;
  }
  m->propsReadOnly = true;
  // Only typed bodies get `readState`; properties are read-only for every received message.
  if (type >= kFrameBytesMsg && type <= kFrameMapMsg) m->readState = true;
  _emsMsg_checkCache(m);
  *out = m;
  return EMS_OK;
}

ems_status _emsMsg_liftProperties(emsMsgRecord* m) {
  if (m->propsLifted) return EMS_OK;
  // Properties are read from the copied header block at the offset ParsePass recorded.
  if (m->wireHeaders == nullptr || m->propsOffset > m->wireHeadersSize) {
    _emsLocalErrorString_Write("_liftProperties", "Corrupted message properties");
    return EMS_EXCEPTION;
  }
  ScopedParser s_parser(m->wireHeaders, m->wireHeadersSize);
  _emsStream* s = s_parser.get();
  s->pos = m->propsOffset;
  int32_t len = 0;
  ems_status st = _emsStream_readInt(s, &len);
  // A length that cannot be read returns EMS_MSG_EOF. A negative length or one past the data
  // returns EMS_EXCEPTION.
  const bool no_length = st != EMS_OK;
  if (st == EMS_OK && (len < 0 || static_cast<uint32_t>(len) > _emsStream_remaining(s))) st = EMS_EXCEPTION;
  if (st == EMS_OK) {
    // Narrowing the parser's end to the section keeps entry reads inside the properties.
    s->buflen = static_cast<int32_t>(s->pos + static_cast<uint32_t>(len));
    _emsMsg_makeProps(m);
  }
  while (st == EMS_OK && _emsStream_remaining(s) > 0) {
    _emsMsgPOF* p;
    st = _emsStream_readNamedObject(s, 0, &p);
    if (st != EMS_OK) break;
    if (std::strcmp(p->name, kDeliveryCountName) == 0) {
      _emsMsgPOF_destroy(p);  // the header's delivery count stays
      continue;
    }
    // `propsRefWireCount` goes up for each entry that refers into the frame, and goes down by one
    // whenever Put returns true.
    const bool counted = _emsMsgPOF_isWired(p);
    if (m->props->Put(p)) --m->propsRefWireCount;
    if (counted) ++m->propsRefWireCount;
  }
  if (st != EMS_OK) {
    _emsLocalErrorString_Write("_liftProperties", "%s",
                               st == EMS_NO_MEMORY ? emsStatus_GetText(st) : "Corrupted message properties");
    if (no_length) return EMS_MSG_EOF;
    return st == EMS_NO_MEMORY ? st : EMS_EXCEPTION;
  }
  // On failure the properties stay marked as pending.
  m->propsLifted = true;
  _emsMsg_checkCache(m);
  return EMS_OK;
}

ems_status _emsMsg_liftBody(emsMsgRecord* m) {
  if (m->bodyLifted) return EMS_OK;
  // Properties are decoded first, so their decode errors are returned before the body is read.
  ems_status st = _emsMsg_liftProperties(m);
  if (st != EMS_OK) return st;
  ScopedParser s_parser(m->wireBody, m->wireBodySize);
  _emsStream* s = s_parser.get();
  // Decoding reads the copied body, using the compressed flag taken from the header fields.
  st = _emsMsg_readBody(m, s, m->compressed, 0);
  if (st != EMS_OK) return st;
  m->bodyLifted = true;
  _emsMsg_checkCache(m);
  return EMS_OK;
}

}  // namespace ems
