// The frame writer: one message record into one link frame.
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "core/error.h"
#include "msg/msg.h"
#include "wire/byte_order.h"

namespace ems {

namespace {

// This is the upper bound of the header section's length, which is patched into a 2-byte field at
// the end of WriteHeaders. A larger section fails with EMS_INSUFFICIENT_BUFFER instead of being
// truncated.
constexpr uint32_t kHeaderSectionMax = 65535;

// Returns true only when the property exists, has the boolean tag and is set. A missing map, a
// missing name or a string "true" all give false.
bool BoolProperty(const emsMsgRecord* m, const char* name) {
  if (m->props == nullptr) return false;
  const _emsMsgPOF* p = m->props->Get(name);
  return p != nullptr && p->type == kTagBoolean && p->data.b;
}

// Without a session, the delivery-count form is always chosen; with one, the session's flag
// decides. HeaderFlags (bit 0x40) and WriteHeaders (the extra delivery-count field) both consult
// this, so they agree.
bool Jms20DeliveryCount(const emsMsgRecord* m) { return m->session == nullptr || m->sessionInfo.jms20DeliveryCount; }

// Packs header options into the one value written as the flags field. Example: a JMS_EMS_MSG_TRACE
// property holding the string "Body" (compared case-insensitively) with no session gives 0x04 |
// 0x08 | 0x40 = 0x4C.
int64_t HeaderFlags(const emsMsgRecord* m) {
  int64_t flags = 0;
  if (BoolProperty(m, "JMS_EMS_PRESERVE_UNDELIVERED")) flags |= 0x01;
  if (BoolProperty(m, "JMS_EMS_DISABLE_SENDER")) flags |= 0x02;
  const _emsMsgPOF* trace = m->props == nullptr ? nullptr : m->props->Get("JMS_EMS_MSG_TRACE");
  if (trace != nullptr) {
    // The trace bit is set for a trace property of any type; the body bit is set only for a
    // string.
    flags |= 0x04;
    if (trace->type == kTagString && strcasecmp(static_cast<const char*>(trace->data.ptr), "body") == 0) flags |= 0x08;
  }
  if (m->userSetdeliveryTime) flags |= 0x20;
  if (Jms20DeliveryCount(m)) flags |= 0x40;
  return flags;
}

// A null text writes nothing, tag included, so the field is absent rather than empty.
ems_status WriteText(_emsStream* s, uint8_t tag, const char* text) {
  return text == nullptr ? EMS_OK : _emsStream_writeTaggedString(s, tag, text, std::strlen(text));
}

// Largest forms of the fixed-size header fields.
constexpr uint32_t kMaxVarLong = 9;
constexpr uint32_t kMaxTypedLong = 9;

// The header section; `*compressed_at` gets the offset of field 61's value (0 when not written).
// The fixed-size fields are written in groups, one room check per group; texts and destinations
// check their own length.
ems_status WriteHeaders(emsMsgRecord* m, _emsStream* s, bool compress, uint32_t* compressed_at) {
  *compressed_at = 0;
  // The 2-byte length field sits right after the one-byte section tag, hence the +1; the final
  // size computation subtracts those 2 bytes again.
  const uint32_t len_at = s->pos + 1;
  // Each _emsStream_put reserves the worst-case size, and the callback returns how many bytes it
  // actually used, so variable-length encodings need no second room check.
  ems_status st = _emsStream_put(s, 6 + kMaxVarLong, [&](uint8_t* p) {
    p[0] = kSectionHeader;
    p[1] = p[2] = 0;  // the length, filled in at the end
    p[3] = static_cast<uint8_t>(m->JMSPriority);
    p[4] = static_cast<uint8_t>(m->JMSDeliveryMode);
    p[5] = m->JMSRedelivered ? 1 : 0;
    return 6 + wire::PutVarLong(p + 6, m->session != nullptr ? m->sessionInfo.id : 0);
  });
  if (st == EMS_OK) st = _emsStream_writeDestination(s, m->JMSDestination);
  if (st == EMS_OK) {
    // Expiration is always written. Producer id and timestamp each get their tag byte only when
    // non-zero, so absent values cost nothing on the wire.
    st = _emsStream_put(s, kMaxVarLong + 1 + kMaxTypedLong + 1 + 8, [&](uint8_t* p) {
      int n = wire::PutVarLong(p, m->JMSExpiration);
      if (m->prodid != 0) {
        p[n++] = kFieldProducerId;
        n += wire::PutTypedLong(p + n, m->prodid);
      }
      if (m->JMSTimestamp != 0) {
        p[n++] = kFieldTimestamp;
        _ems_set_long(p + n, static_cast<uint64_t>(m->JMSTimestamp));
        n += 8;
      }
      return n;
    });
  }
  if (st == EMS_OK && m->JMSReplyTo != nullptr) {
    st = _emsStream_writeByte(s, kFieldReplyTo);
    if (st == EMS_OK) st = _emsStream_writeDestination(s, m->JMSReplyTo);
  }
  if (st == EMS_OK) st = WriteText(s, kFieldType, m->JMSType);
  if (st == EMS_OK) st = WriteText(s, kFieldMessageId, m->JMSMessageID);
  if (st == EMS_OK) st = WriteText(s, kFieldCorrelationId, m->JMSCorrelationID);
  if (st == EMS_OK) {
    st = _emsStream_put(s, 2 + 1 + kMaxTypedLong, [&](uint8_t* p) {
      int n = 0;
      // The compressed value is written as 1 in advance, and its stream offset is recorded so
      // _emsMsg_write can reset it to 0 if the body writer does not compress.
      if (compress) {
        p[n++] = kFieldCompressed;
        *compressed_at = s->pos + static_cast<uint32_t>(n);
        p[n++] = 1;
      }
      p[n++] = kFieldFlags;
      return n + wire::PutTypedLong(p + n, HeaderFlags(m));
    });
  }
  // Without an encoding on the record, the library default is written, so this field is always
  // present.
  if (st == EMS_OK) st = WriteText(s, kFieldEncoding, m->encoding != nullptr ? m->encoding : _emsMsg_defaultEncoding());
  if (st == EMS_OK) {
    // Delivery time is always written. The bytes 6 and 5 equal kTagLong and kTagInt, matching the
    // 8- and 4-byte values that follow. The delivery count, always zero here, is added only under
    // the same condition as flag 0x40.
    st = _emsStream_put(s, 10 + 6, [&](uint8_t* p) {
      p[0] = kFieldDeliveryTime;
      p[1] = 6;
      _ems_set_long(p + 2, static_cast<uint64_t>(m->JMSDeliveryTime));
      if (!Jms20DeliveryCount(m)) return 10;
      p[10] = kFieldDeliveryCount;
      p[11] = 5;
      _ems_set_int(p + 12, 0);
      return 16;
    });
  }
  if (st != EMS_OK) return st;
  // This counts the bytes after the 2-byte length field: with the length at offset 20 and the
  // stream at 122, the section is 122 - 20 - 2 = 100.
  const uint32_t section = s->pos - len_at - 2;
  if (section > kHeaderSectionMax) return EMS_INSUFFICIENT_BUFFER;
  _ems_set_short(s->buffer->data + len_at, static_cast<uint16_t>(section));
  return EMS_OK;
}

ems_status WriteProperties(emsMsgRecord* m, _emsStream* s) {
  ems_status st = _emsStream_writeByte(s, kSectionProperties);
  // len_at points at the 4-byte placeholder written next; after the loop it is patched with the
  // number of bytes behind it.
  const uint32_t len_at = s->pos;
  if (st == EMS_OK) st = _emsStream_writeInt(s, 0);
  for (const auto* p : m->props->items()) {
    if (st != EMS_OK) break;
    // nameLen includes the terminating NUL, so one is subtracted to write just the name text.
    st = _emsStream_writeString(s, p->name, static_cast<size_t>(p->nameLen - 1));
    if (st == EMS_OK) st = _emsStream_writeObject(s, p);
  }
  if (st != EMS_OK) return st;
  return _emsStream_writeIntAt(s, len_at, static_cast<int32_t>(s->pos - len_at - 4));
}

// Gives the initial capacity of a self-owned stream: a fixed 141 bytes, plus the destinations,
// each text with 6 bytes of overhead, each property's wire size and, for typed messages, the body.
// A compressed body adds its raw size plus a worst case slightly above it, so 1000 body bytes add
// 1000 + 1001 + 283 = 2284. The int64 sum is clamped to the int32 maximum.
uint32_t EstimateSize(emsMsgRecord* m, bool compress) {
  int64_t size = 13 + 128;
  if (m->JMSDestination != nullptr) size += _emsStream_getDestinationWireSize(m->JMSDestination);
  if (m->JMSReplyTo != nullptr) size += _emsStream_getDestinationWireSize(m->JMSReplyTo);
  for (const char* t : {m->JMSType, m->JMSMessageID, m->JMSCorrelationID, m->encoding}) {
    if (t != nullptr) size += static_cast<int64_t>(std::strlen(t)) + 6;
  }
  if (m->props != nullptr) {
    for (const auto* p : m->props->items()) size += _emsMsgPOF_getWireSize(p, true);
  }
  if (m->type >= kFrameBytesMsg && m->type <= kFrameMapMsg) {
    int64_t body = _getBodyWireSize(m);
    size += body + (compress ? body * 1001 / 1000 + 268 + 15 : 5);
  }
  return size > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<uint32_t>(size);
}

}  // namespace

ems_status _emsMsg_write(emsMsgRecord* m, _emsStream* s, uint8_t** out_bytes) {
  if (!_emsMsg_isValid(m)) return EMS_INVALID_MSG;
  // Properties are lifted before anything is measured or written, so both the size estimate and
  // the properties section see them.
  ems_status st = _emsMsg_liftProperties(m);
  if (st != EMS_OK) return st;
  const bool typed = m->type >= kFrameBytesMsg && m->type <= kFrameMapMsg;
  bool has_body = false;
  if (typed) {
    st = _hasBody(m, &has_body);
    if (st != EMS_OK) return st;
  }
  // Compression needs all four: an actual body, the boolean JMS_EMS_COMPRESS property, a session
  // and a session protocol version above 1.
  const bool compress = has_body && BoolProperty(m, "JMS_EMS_COMPRESS") && m->session != nullptr &&
                        m->sessionInfo.protocolVersion > 1;

  _emsStream* own = nullptr;
  // With no stream supplied, out_bytes is mandatory. The writer creates its own stream sized by
  // EstimateSize and hands its bytes over on success. A supplied stream is reset through
  // _emsStream_startWriting and keeps the bytes.
  if (s == nullptr) {
    if (out_bytes == nullptr) return EMS_INVALID_ARG;
    own = s = _emsStream_create(EstimateSize(m, compress));
    if (s == nullptr) return EMS_NO_MEMORY;
  } else {
    _emsStream_startWriting(s);
  }
  // The frame header (filled in at the end), the type and the response id.
  st = _emsStream_put(s, kEmsFrameHeaderSize + 5, [&](uint8_t* p) {
    std::memset(p, 0, kEmsFrameHeaderSize);
    p[kEmsFrameHeaderSize] = static_cast<uint8_t>(m->type);
    _ems_set_int(p + kEmsFrameHeaderSize + 1, static_cast<uint32_t>(m->responseID));
    return kEmsFrameHeaderSize + 5;
  });
  const uint32_t headers_start = s->pos;
  uint32_t compressed_at = 0;
  // Headers are written for types from bytes through data message, a different range from `typed`
  // (bytes through map), which governs the body.
  if (st == EMS_OK && m->type >= kFrameBytesMsg && m->type <= kFrameDataMsg) {
    st = WriteHeaders(m, s, compress, &compressed_at);
    if (st != EMS_OK) {
      _emsLocalErrorString_Write("_writeHeaders", "An error occurred while writing the message headers: %s",
                                 emsStatus_GetText(st));
    }
  }
  const uint32_t props_start = s->pos;
  // The properties section is omitted entirely when there are no properties.
  if (st == EMS_OK && m->props != nullptr && m->props->size() > 0) {
    st = WriteProperties(m, s);
    if (st != EMS_OK) _emsLocalErrorString_Write("_writeProperties", "%s", emsStatus_GetText(st));
  }
  const uint32_t body_start = s->pos;
  if (st == EMS_OK && typed && has_body) {
    const uint32_t len_at = s->pos + 1;
    st = _emsStream_put(s, 5, [](uint8_t* p) {
      p[0] = kSectionBody;
      _ems_set_int(p + 1, 0);  // the length, filled in behind the body
      return 5;
    });
    bool compressed = false;
    if (st == EMS_OK) st = _emsMsg_writeBody(m, s, compress, &compressed);
    if (st == EMS_OK) {
      // compressed_at is never a real offset of 0, since the frame header precedes it, so 0 means
      // no compressed field was written.
      if (compressed_at != 0 && !compressed) s->buffer->data[compressed_at] = 0;
      // If nothing followed the 5-byte section start, rewinding to body_start drops that start
      // too, so an empty body leaves no section.
      if (s->pos == len_at + 4) {
        s->pos = body_start;  // the body writer wrote nothing: no section
      } else {
        st = _emsStream_writeIntAt(s, len_at, static_cast<int32_t>(s->pos - len_at - 4));
      }
    }
  }
  if (st == EMS_OK) st = _emsStream_writeRvHeader(s);
  if (st != EMS_OK) {
    _emsLocalErrorString_Write("_emsMsg_write", nullptr);
    // On failure an owned stream is destroyed; a caller's stream stays with the caller, since own
    // is null then.
    _emsStream_destroy(own);
    return st;
  }
  m->totalSize = static_cast<int32_t>(s->pos);
  // Section sizes come from the recorded offsets; the frame header, type and response id written
  // before headers_start count toward none of them.
  m->headersSize = static_cast<int32_t>(props_start - headers_start);
  m->propsSize = static_cast<int32_t>(body_start - props_start);
  m->bodySize = static_cast<int32_t>(s->pos - body_start);
  // The buffer is detached before the stream is destroyed, so *out_bytes outlives the stream.
  if (own != nullptr) {
    *out_bytes = _emsStream_detachData(own);
    _emsStream_destroy(own);
  }
  return EMS_OK;
}

// Always writes into a self-owned stream. On success, *bytes receives the detached buffer and
// *size the total frame size recorded by _emsMsg_write.
ems_status _emsMsg_getAsBytes(emsMsgRecord* m, uint8_t** bytes, int32_t* size) {
  if (bytes == nullptr || size == nullptr) return EMS_INVALID_ARG;
  ems_status st = _emsMsg_write(m, nullptr, bytes);
  if (st == EMS_OK) *size = m->totalSize;
  return st;
}

}  // namespace ems
