/*
 * Builds two kinds of frames a test peer sends: the delivery of an already published message to
 * one consumer, and a text message to a topic as a producer would publish it. Both are produced by
 * libems's own message record and writer. The delivery then gets the sequence and consumer-id
 * sections appended, and its length word is rewritten.
 */
#include "delivery_frame.h"

#include <cstdlib>

#include "core/object_id.h"
#include "dest/destination.h"
#include "ems/destination.h"
#include "ems/message.h"
#include "msg/msg.h"
#include "wire/byte_order.h"
#include "wire/stream.h"

namespace quarion::testpeers {
namespace {

// Stands in for the consumer's session when a peer writes a delivery: the frame writer takes the
// session id of the message's session.
class DeliverySession : public ems::_emsObjectIdRec {
 public:
  DeliverySession() : _emsObjectIdRec(ems::kObjSession) {}
};

}  // namespace

std::vector<uint8_t> BuildDeliveryFrame(const std::vector<uint8_t>& published, int64_t sessid, int64_t consid,
                                        int64_t sequence_id, int32_t response_id) {
  using namespace ems;
  std::vector<uint8_t> out;
  emsMsgRecord* m = nullptr;
  if (_emsMsg_CreateFromBytes(&m, published.data(), static_cast<uint32_t>(published.size())) != EMS_OK) return out;
  DeliverySession session;
  _emsMsgSessionInfo info;
  info.id = sessid;
  m->responseID = response_id;
  // The writer takes the session id from this stack-held session, which is detached again right
  // after writing, so the message keeps no pointer to it when it is released.
  _emsMsg_setSession(m, &session, info);
  uint8_t* bytes = nullptr;
  ems_status st = _emsMsg_write(m, nullptr, &bytes);
  _emsMsg_setSession(m, nullptr, info);
  // The written size comes from m->totalSize; on any failure out stays empty, and the empty result
  // is returned below.
  if (st == EMS_OK) out.assign(bytes, bytes + m->totalSize);
  std::free(bytes);
  _emsMsg_release(m);
  if (out.empty()) return out;
  // The sequence id and the consumer-id section follow the message's own sections.
  _emsStream* ids = _emsStream_create(32);
  _emsStream* tail = _emsStream_create(64);
  // The ids section is 1 followed by consid. Its byte length goes, as two big-endian bytes, right
  // after kSectionConsumers; for example, a length of 300 is written as 0x01, 0x2C.
  _emsStream_writeVarLong(ids, 1);
  _emsStream_writeVarLong(ids, consid);
  const uint32_t ids_length = _emsStream_getPosition(ids);
  _emsStream_writeByte(tail, kSectionSequence);
  _emsStream_writeVarLong(tail, sequence_id);
  _emsStream_writeByte(tail, kSectionConsumers);
  _emsStream_writeByte(tail, static_cast<uint8_t>(ids_length >> 8));
  _emsStream_writeByte(tail, static_cast<uint8_t>(ids_length));
  out.insert(out.end(), tail->buffer->data, tail->buffer->data + _emsStream_getPosition(tail));
  out.insert(out.end(), ids->buffer->data, ids->buffer->data + ids_length);
  _emsStream_destroy(ids);
  _emsStream_destroy(tail);
  // The appended sections change the frame's size, so the leading length word is rewritten with
  // the new total.
  _ems_set_int(out.data(), static_cast<uint32_t>(out.size()));
  return out;
}

std::vector<uint8_t> BuildTextMessageFrame(const std::string& topic, const std::string& text) {
  using namespace ems;
  std::vector<uint8_t> out;
  emsMsg m = nullptr;
  emsDestination d = 0;
  if (emsTextMsg_Create(&m) != EMS_OK) return out;
  _emsDestination* record = nullptr;
  // If any step fails, out stays empty; the destination handle and the message are destroyed on
  // every path.
  if (emsTextMsg_SetText(m, text.c_str()) == EMS_OK && emsDestination_Create(&d, EMS_TOPIC, topic.c_str()) == EMS_OK &&
      GetObject(d, kObjDestination, &record, false, false) == EMS_OK) {
    _emsMsg_setDestination(m, record);
    _emsDestination_Release(record);
    uint8_t* bytes = nullptr;
    int32_t size = 0;
    if (_emsMsg_getAsBytes(m, &bytes, &size) == EMS_OK) out.assign(bytes, bytes + size);
    std::free(bytes);
  }
  if (d != 0) emsDestination_Destroy(d);
  emsMsg_Destroy(m);
  return out;
}

}  // namespace quarion::testpeers
