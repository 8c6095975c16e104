// The frame writer: one message record into one link frame.
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "core/error.h"
#include "msg/msg.h"
#include "wire/byte_order.h"

namespace ems {

namespace {

constexpr uint32_t kHeaderSectionMax = 65535;

bool BoolProperty(const emsMsgRecord* m, const char* name) {
  if (m->props == nullptr) return false;
  const _emsMsgPOF* p = m->props->Get(name);
  return p != nullptr && p->type == kTagBoolean && p->data.b;
}

bool Jms20DeliveryCount(const emsMsgRecord* m) { return m->session == nullptr || m->sessionInfo.jms20DeliveryCount; }

int64_t HeaderFlags(const emsMsgRecord* m) {
  int64_t flags = 0;
  if (BoolProperty(m, "JMS_EMS_PRESERVE_UNDELIVERED")) flags |= 0x01;
  if (BoolProperty(m, "JMS_EMS_DISABLE_SENDER")) flags |= 0x02;
  const _emsMsgPOF* trace = m->props == nullptr ? nullptr : m->props->Get("JMS_EMS_MSG_TRACE");
  if (trace != nullptr) {
    flags |= 0x04;
    if (trace->type == kTagString && strcasecmp(static_cast<const char*>(trace->data.ptr), "body") == 0) flags |= 0x08;
  }
  if (m->userSetdeliveryTime) flags |= 0x20;
  if (Jms20DeliveryCount(m)) flags |= 0x40;
  return flags;
}

ems_status WriteText(_emsStream* s, uint8_t tag, const char* text) {
  if (text == nullptr) return EMS_OK;
  ems_status st = _emsStream_writeByte(s, tag);
  return st == EMS_OK ? _emsStream_writeString(s, text, std::strlen(text)) : st;
}

// The header section; `*compressed_at` gets the offset of field 61's value (0 when not written).
ems_status WriteHeaders(emsMsgRecord* m, _emsStream* s, bool compress, uint32_t* compressed_at) {
  *compressed_at = 0;
  ems_status st = _emsStream_writeByte(s, kSectionHeader);
  const uint32_t len_at = s->pos;
  if (st == EMS_OK) st = _emsStream_writeShort(s, 0);
  if (st == EMS_OK) st = _emsStream_writeByte(s, static_cast<uint8_t>(m->JMSPriority));
  if (st == EMS_OK) st = _emsStream_writeByte(s, static_cast<uint8_t>(m->JMSDeliveryMode));
  if (st == EMS_OK) st = _emsStream_writeByte(s, m->JMSRedelivered ? 1 : 0);
  if (st == EMS_OK) st = _emsStream_writeVarLong(s, m->session != nullptr ? m->sessionInfo.id : 0);
  if (st == EMS_OK) st = _emsStream_writeDestination(s, m->JMSDestination);
  if (st == EMS_OK) st = _emsStream_writeVarLong(s, m->JMSExpiration);
  if (st == EMS_OK && m->prodid != 0) {
    st = _emsStream_writeByte(s, kFieldProducerId);
    if (st == EMS_OK) st = _emsStream_writeTypedLong(s, m->prodid);
  }
  if (st == EMS_OK && m->JMSTimestamp != 0) {
    st = _emsStream_writeByte(s, kFieldTimestamp);
    if (st == EMS_OK) st = _emsStream_writeLong(s, m->JMSTimestamp);
  }
  if (st == EMS_OK && m->JMSReplyTo != nullptr) {
    st = _emsStream_writeByte(s, kFieldReplyTo);
    if (st == EMS_OK) st = _emsStream_writeDestination(s, m->JMSReplyTo);
  }
  if (st == EMS_OK) st = WriteText(s, kFieldType, m->JMSType);
  if (st == EMS_OK) st = WriteText(s, kFieldMessageId, m->JMSMessageID);
  if (st == EMS_OK) st = WriteText(s, kFieldCorrelationId, m->JMSCorrelationID);
  if (st == EMS_OK && compress) {
    st = _emsStream_writeByte(s, kFieldCompressed);
    *compressed_at = s->pos;
    if (st == EMS_OK) st = _emsStream_writeByte(s, 1);
  }
  if (st == EMS_OK) st = _emsStream_writeByte(s, kFieldFlags);
  if (st == EMS_OK) st = _emsStream_writeTypedLong(s, HeaderFlags(m));
  if (st == EMS_OK) st = WriteText(s, kFieldEncoding, m->encoding != nullptr ? m->encoding : _emsMsg_defaultEncoding());
  if (st == EMS_OK) st = _emsStream_writeByte(s, kFieldDeliveryTime);
  if (st == EMS_OK) st = _emsStream_writeByte(s, 6);
  if (st == EMS_OK) st = _emsStream_writeLong(s, m->JMSDeliveryTime);
  if (st == EMS_OK && Jms20DeliveryCount(m)) {
    st = _emsStream_writeByte(s, kFieldDeliveryCount);
    if (st == EMS_OK) st = _emsStream_writeByte(s, 5);
    if (st == EMS_OK) st = _emsStream_writeInt(s, 0);
  }
  if (st != EMS_OK) return st;
  const uint32_t section = s->pos - len_at - 2;
  if (section > kHeaderSectionMax) return EMS_INSUFFICIENT_BUFFER;
  _ems_set_short(s->buffer->data + len_at, static_cast<uint16_t>(section));
  return EMS_OK;
}

ems_status WriteProperties(emsMsgRecord* m, _emsStream* s) {
  ems_status st = _emsStream_writeByte(s, kSectionProperties);
  const uint32_t len_at = s->pos;
  if (st == EMS_OK) st = _emsStream_writeInt(s, 0);
  for (const auto* p : m->props->items()) {
    if (st != EMS_OK) break;
    st = _emsStream_writeString(s, p->name, static_cast<size_t>(p->nameLen - 1));
    if (st == EMS_OK) st = _emsStream_writeObject(s, p);
  }
  if (st != EMS_OK) return st;
  return _emsStream_writeIntAt(s, len_at, static_cast<int32_t>(s->pos - len_at - 4));
}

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
  ems_status st = _emsMsg_liftProperties(m);
  if (st != EMS_OK) return st;
  const bool typed = m->type >= kFrameBytesMsg && m->type <= kFrameMapMsg;
  bool has_body = false;
  if (typed) {
    st = _hasBody(m, &has_body);
    if (st != EMS_OK) return st;
  }
  const bool compress = has_body && BoolProperty(m, "JMS_EMS_COMPRESS") && m->session != nullptr &&
                        m->sessionInfo.protocolVersion > 1;

  _emsStream* own = nullptr;
  if (s == nullptr) {
    if (out_bytes == nullptr) return EMS_INVALID_ARG;
    own = s = _emsStream_create(EstimateSize(m, compress));
    if (s == nullptr) return EMS_NO_MEMORY;
  } else {
    _emsStream_startWriting(s);
  }
  st = _emsStream_skipWrite(s, kEmsFrameHeaderSize);
  if (st == EMS_OK) st = _emsStream_writeByte(s, static_cast<uint8_t>(m->type));
  if (st == EMS_OK) st = _emsStream_writeInt(s, m->responseID);
  const uint32_t headers_start = s->pos;
  uint32_t compressed_at = 0;
  if (st == EMS_OK && m->type >= kFrameBytesMsg && m->type <= kFrameDataMsg) {
    st = WriteHeaders(m, s, compress, &compressed_at);
    if (st != EMS_OK) {
      _emsLocalErrorString_Write("_writeHeaders", "An error occurred while writing the message headers: %s",
                                 emsStatus_GetText(st));
    }
  }
  const uint32_t props_start = s->pos;
  if (st == EMS_OK && m->props != nullptr && m->props->size() > 0) {
    st = WriteProperties(m, s);
    if (st != EMS_OK) _emsLocalErrorString_Write("_writeProperties", "%s", emsStatus_GetText(st));
  }
  const uint32_t body_start = s->pos;
  if (st == EMS_OK && typed && has_body) {
    st = _emsStream_writeByte(s, kSectionBody);
    const uint32_t len_at = s->pos;
    if (st == EMS_OK) st = _emsStream_writeInt(s, 0);
    bool compressed = false;
    if (st == EMS_OK) st = _emsMsg_writeBody(m, s, compress, &compressed);
    if (st == EMS_OK) {
      if (compressed_at != 0 && !compressed) s->buffer->data[compressed_at] = 0;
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
    _emsStream_destroy(own);
    return st;
  }
  m->totalSize = static_cast<int32_t>(s->pos);
  m->headersSize = static_cast<int32_t>(props_start - headers_start);
  m->propsSize = static_cast<int32_t>(body_start - props_start);
  m->bodySize = static_cast<int32_t>(s->pos - body_start);
  if (own != nullptr) {
    *out_bytes = _emsStream_detachData(own);
    _emsStream_destroy(own);
  }
  return EMS_OK;
}

ems_status _emsMsg_getAsBytes(emsMsgRecord* m, uint8_t** bytes, int32_t* size) {
  if (bytes == nullptr || size == nullptr) return EMS_INVALID_ARG;
  ems_status st = _emsMsg_write(m, nullptr, bytes);
  if (st == EMS_OK) *size = m->totalSize;
  return st;
}

}  // namespace ems
