// Message frames against byte vectors written out by hand: these pin the frame layout
// independently of our own reader.
#include <gtest/gtest.h>

#include <string>

#include "ems/error_context.h"
#include "msg/msg.h"
#include "msg_test_util.h"

namespace ems::testing {
namespace {

const Bytes kTextOk = {
    0x00, 0x00, 0x00, 0x35, 0x99, 0x55, 0xEE, 0xAA,        // frame header: 53 bytes
    0x03,                                                  // text message
    0x00, 0x00, 0x00, 0x00,                                // response id
    0x16, 0x00, 0x1C,                                      // header section, 28 bytes
    0x04, 0x01, 0x00,                                      // priority, delivery mode, redelivered
    0x05,                                                  // session id
    0x02, 0x00, 0x09, 0x02, 0x03, 0x61, 0x00, 0x03, 0x62, 0x00,  // topic a.b
    0x00,                                                  // expiration
    0x3F, 0x02, 0x00,                                      // flags
    0x49, 0x06, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // delivery time
    0x18, 0x00, 0x00, 0x00, 0x04, 0x03, 0x4F, 0x4B, 0x00,  // body: the string OK
};

// Builds, through the public and internal setters, the message that must serialise to exactly
// kTextOk. Priority, the redelivered byte and expiration are left unset and appear as 04, 00 and
// 00 in the vector.
MsgPtr TextOk() {
  emsMsg m = nullptr;
  EXPECT_EQ(emsTextMsg_Create(&m), EMS_OK);
  EXPECT_EQ(emsTextMsg_SetText(m, "OK"), EMS_OK);
  EXPECT_EQ(emsMsg_SetDeliveryMode(m, EMS_NON_PERSISTENT), EMS_OK);
  _emsDestination* topic = nullptr;
  EXPECT_EQ(_emsDestination_create(&topic, EMS_TOPIC, const_cast<char*>("a.b"), true), EMS_OK);
  _emsMsg_setDestination(m, topic);
  _emsDestination_Release(topic);
  // Session 5 becomes the session id byte 05. With jms20 false, the flags value stays 00 and there
  // is no delivery count field 0x40, unlike HeaderFieldsAndFlags where no session is attached.
  AttachSession(m, 5, /*jms20=*/false, /*protocol=*/3);
  return MsgPtr(m);
}

TEST(MessageGolden, TextMessageOkIs53Bytes) {
  auto m = TextOk();
  EXPECT_EQ(Frame(m.get()), kTextOk);
  // totalSize is the whole frame, its own length field included. bodySize runs from the 0x18 tag
  // through the NUL: 1 tag byte + 4 length bytes + 4 body bytes = 9.
  EXPECT_EQ(m->totalSize, 53);
  EXPECT_EQ(m->bodySize, 9);
}

TEST(MessageGolden, ReadsTheTextMessageOk) {
  auto m = Read(kTextOk);
  ASSERT_TRUE(m);
  emsMsgType body;
  ASSERT_EQ(emsMsg_GetBodyType(m.get(), &body), EMS_OK);
  EXPECT_EQ(body, EMS_TEXT_MESSAGE);
  const char* text = nullptr;
  ASSERT_EQ(emsTextMsg_GetText(m.get(), &text), EMS_OK);
  EXPECT_STREQ(text, "OK");
  EXPECT_EQ(m->sessid, 5);
  EXPECT_EQ(m->JMSPriority, 4);
  EXPECT_EQ(m->JMSDeliveryMode, EMS_NON_PERSISTENT);
  EXPECT_FALSE(m->JMSRedelivered);
  emsDestinationType type;
  const char* name = nullptr;
  ASSERT_EQ(emsMsg_GetDestinationName(m.get(), &type, &name), EMS_OK);
  EXPECT_EQ(type, EMS_TOPIC);
  EXPECT_STREQ(name, "a.b");
  ems_int count = 0;
  // No JMSXDeliveryCount property is on the wire. The 1 comes from the redelivered byte 00, as
  // DeliveryCountComesFromTheHeader shows.
  ASSERT_EQ(emsMsg_GetIntProperty(m.get(), "JMSXDeliveryCount", &count), EMS_OK);
  EXPECT_EQ(count, 1);
}

TEST(MessageGolden, MapBodyInInsertionOrder) {
  emsMsg m = nullptr;
  ASSERT_EQ(emsMapMsg_Create(&m), EMS_OK);
  MsgPtr owned(m);
  ASSERT_EQ(emsMapMsg_SetString(m, "a", "x"), EMS_OK);
  ASSERT_EQ(emsMapMsg_SetBoolean(m, "b", EMS_TRUE), EMS_OK);
  Bytes frame = Frame(m);
  // Section length 0x0C is 12. Field a takes 3 name bytes (length 2 counting the NUL, 'a', NUL)
  // plus the 4 value bytes 09 02 78 00. Field b takes 3 name bytes plus the 2 value bytes 01 01.
  // Field a comes first because it was set first.
  const Bytes body = {0x18, 0x00, 0x00, 0x00, 0x0C, 0x02, 0x61, 0x00, 0x09, 0x02, 0x78, 0x00, 0x02, 0x62, 0x00, 0x01, 0x01};
  ASSERT_GE(frame.size(), body.size());
  // The body section is the last thing in the frame, so only the tail is compared. The header
  // section before it is not pinned here.
  EXPECT_EQ(Bytes(frame.end() - static_cast<long>(body.size()), frame.end()), body);

  // Read back, the fields are compared by value: the order of fields is not part of the contract.
  auto back = Read(frame);
  const char* x = nullptr;
  ASSERT_EQ(emsMapMsg_GetString(back.get(), "a", &x), EMS_OK);
  EXPECT_STREQ(x, "x");
  emsMsgField f;
  ASSERT_EQ(emsMapMsg_GetField(back.get(), "b", &f), EMS_OK);
  EXPECT_EQ(f.type, EMS_BOOL);
  EXPECT_EQ(f.data.boolValue, EMS_TRUE);
}

TEST(MessageGolden, ReadsMapFieldsWrittenInEitherOrder) {
  // The two fields of the previous vector, b first: a reader must not depend on the order.
  Bytes frame = {0x00, 0x00, 0x00, 0x00, 0x99, 0x55, 0xEE, 0xAA, 0x05, 0x00, 0x00, 0x00, 0x00,
                 0x16, 0x00, 0x06, 0x04, 0x02, 0x00, 0x00, 0x00, 0x00,
                 0x18, 0x00, 0x00, 0x00, 0x0C, 0x02, 0x62, 0x00, 0x01, 0x01, 0x02, 0x61, 0x00, 0x09, 0x02, 0x78, 0x00};
  // The length is patched after the literal is built. Writing only the low byte is enough because
  // this frame is 39 bytes (13 + 9 + 17), under 256.
  frame[3] = static_cast<uint8_t>(frame.size());
  auto m = Read(frame);
  const char* x = nullptr;
  ASSERT_EQ(emsMapMsg_GetString(m.get(), "a", &x), EMS_OK);
  EXPECT_STREQ(x, "x");
  const char* b = nullptr;
  ASSERT_EQ(emsMapMsg_GetString(m.get(), "b", &b), EMS_OK);
  // The boolean field b, read through the string getter, comes back as the text TRUE.
  EXPECT_STREQ(b, "TRUE");
}

TEST(MessageGolden, ControlRequestWithoutPropertiesIs13Bytes) {
  emsMsgRecord* m = nullptr;
  ASSERT_EQ(_emsMsg_createWithTypeRidPriority(&m, 14, 0x01020304, 9), EMS_OK);
  MsgPtr owned(m);
  // The 8-byte frame header is followed by type 14 and the response id 0x01020304 in big-endian
  // order. Priority 9 leaves no trace, and with no header section or properties the frame ends at
  // 13 bytes.
  EXPECT_EQ(Frame(m), (Bytes{0x00, 0x00, 0x00, 0x0D, 0x99, 0x55, 0xEE, 0xAA, 0x0E, 0x01, 0x02, 0x03, 0x04}));
}

TEST(MessageGolden, ControlRequestCarriesItsFieldsAsProperties) {
  emsMsgRecord* m = nullptr;
  ASSERT_EQ(_emsMsg_createWithTypeRidPriority(&m, 16, 7, 9), EMS_OK);
  MsgPtr owned(m);
  ASSERT_EQ(emsMsg_SetLongProperty(m, "ack", 1), EMS_OK);
  // 32 bytes: 13 for frame header, type and response id, 5 for the 0x17 tag and its four-byte
  // length, and 14 section bytes. Those 14 are the name length 04 with ack and NUL (5), the type
  // byte 06 (1) and the value 1 in eight big-endian bytes (8). No 0x16 header section appears in a
  // control request.
  EXPECT_EQ(Frame(m), (Bytes{0x00, 0x00, 0x00, 0x20, 0x99, 0x55, 0xEE, 0xAA, 0x10, 0x00, 0x00, 0x00, 0x07,
                             0x17, 0x00, 0x00, 0x00, 0x0E, 0x04, 0x61, 0x63, 0x6B, 0x00,
                             0x06, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01}));
}

TEST(MessageGolden, TextBodies) {
  emsMsg m = nullptr;
  ASSERT_EQ(emsTextMsg_Create(&m), EMS_OK);
  MsgPtr owned(m);
  // Never set: no body section at all.
  Bytes none = Frame(m);
  // No 0x18 tag sits nine bytes from the end, where a body section the size of the one in kTextOk
  // would start, because the text was never set.
  EXPECT_NE(none[none.size() - 9], 0x18);
  auto back = Read(none);
  // Seeded with a non-null value so the check below proves GetText wrote nullptr rather than
  // leaving the pointer untouched.
  const char* text = "sentinel";
  ASSERT_EQ(emsTextMsg_GetText(back.get(), &text), EMS_OK);
  EXPECT_EQ(text, nullptr);
  // The empty text has a body: 01 00.
  ASSERT_EQ(emsTextMsg_SetText(m, ""), EMS_OK);
  Bytes empty = Frame(m);
  // The body length 2 covers the string length byte 01 and the NUL it counts. So the empty text
  // differs on the wire from unset text.
  EXPECT_EQ(Bytes(empty.end() - 7, empty.end()), (Bytes{0x18, 0x00, 0x00, 0x00, 0x02, 0x01, 0x00}));
}

TEST(MessageGolden, MapWithoutFieldsHasNoBody) {
  emsMsg m = nullptr;
  ASSERT_EQ(emsMapMsg_Create(&m), EMS_OK);
  MsgPtr owned(m);
  Bytes frame = Frame(m);
  EXPECT_EQ(m->bodySize, 0);
  // Header section only: 8 + 1 + 4 + 3 + section bytes.
  EXPECT_EQ(frame.size(), 16u + ((frame[14] << 8) | frame[15]));
  auto back = Read(frame);
  emsMsgType type;
  ASSERT_EQ(emsMsg_GetBodyType(back.get(), &type), EMS_OK);
  EXPECT_EQ(type, EMS_MAP_MESSAGE);
  emsMsgEnum names = nullptr;
  ASSERT_EQ(emsMapMsg_GetMapNames(back.get(), &names), EMS_OK);
  const char* name;
  // For an empty map, the first GetNextName already reports EMS_NOT_FOUND.
  EXPECT_EQ(emsMsgEnum_GetNextName(names, &name), EMS_NOT_FOUND);
  emsMsgEnum_Destroy(names);
}

TEST(MessageGolden, HeaderFieldsAndFlags) {
  emsMsg m = nullptr;
  ASSERT_EQ(emsMsg_Create(&m), EMS_OK);
  MsgPtr owned(m);
  m->prodid = 300;
  ASSERT_EQ(emsMsg_SetTimestamp(m, 0x0102030405060708), EMS_OK);
  ASSERT_EQ(emsMsg_SetMessageID(m, "ID:1"), EMS_OK);
  ASSERT_EQ(emsMsg_SetBooleanProperty(m, "JMS_EMS_PRESERVE_UNDELIVERED", EMS_TRUE), EMS_OK);
  ASSERT_EQ(emsMsg_SetStringProperty(m, "JMS_EMS_MSG_TRACE", "BoDy"), EMS_OK);
  m->userSetdeliveryTime = true;
  m->JMSDeliveryTime = 1;
  // No session: the JMS 2.0 delivery count applies (flag 0x40 and field 64).
  Bytes frame = Frame(m);
  // 45 = 6 + 4 + 9 + 7 + 3 + 10 + 6 field bytes below. Producer id 300 is 0x012C, and the message
  // id length 05 counts ID:1 and its NUL. Flags 0x6D is 1 + 4 + 8 + 32 + 64. The delivery time
  // field holds the 1 written directly into JMSDeliveryTime, and the delivery count field carries
  // 0.
  const Bytes header = {
      0x06, 0x00, 0x00, 0x00, 0x00,                          // data message, response id 0
      0x16, 0x00, 0x2D,                                      // header section, 45 bytes
      0x04, 0x02, 0x00, 0x00, 0x00, 0x00,                    // priority 4, persistent, no session, no destination, no expiry
      0x3E, 0x04, 0x01, 0x2C,                                // producer id 300
      0x32, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,  // timestamp
      0x36, 0x05, 0x49, 0x44, 0x3A, 0x31, 0x00,              // message id
      0x3F, 0x02, 0x6D,                                      // flags 0x01|0x04|0x08|0x20|0x40
      0x49, 0x06, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01,  // delivery time
      0x40, 0x05, 0x00, 0x00, 0x00, 0x00,                    // delivery count
  };
  ASSERT_GT(frame.size(), 8 + header.size());
  // The comparison starts at offset 8, past the length and magic, so it begins with the type byte.
  // The ASSERT_GT above keeps the slice inside the frame.
  EXPECT_EQ(Bytes(frame.begin() + 8, frame.begin() + 8 + static_cast<long>(header.size())), header);
}

TEST(MessageGolden, HeaderSectionAbove65535BytesIsRefused) {
  emsMsg m = nullptr;
  ASSERT_EQ(emsMsg_Create(&m), EMS_OK);
  MsgPtr owned(m);
  std::string big(70000, 't');
  ASSERT_EQ(emsMsg_SetType(m, big.c_str()), EMS_OK);
  uint8_t* bytes = nullptr;
  int32_t size;
  // 70000 type bytes cannot fit the two-byte header section length, whose ceiling is 65535. The
  // writer returns EMS_INSUFFICIENT_BUFFER and hands back no buffer.
  EXPECT_EQ(_emsMsg_getAsBytes(m, &bytes, &size), EMS_INSUFFICIENT_BUFFER);
  EXPECT_EQ(bytes, nullptr);
}

TEST(MessageGolden, UnknownSectionIsSkipped) {
  Bytes frame = {0x00, 0x00, 0x00, 0x00, 0x99, 0x55, 0xEE, 0xAA, 0x06, 0x00, 0x00, 0x00, 0x00,
                 0x16, 0x00, 0x06, 0x07, 0x01, 0x00, 0x00, 0x00, 0x00,
                 0x63, 0x03, 0xAA, 0xBB, 0xCC,
                 0x1A, 0x2A};
  // 29 bytes: 13 + 9 for the header section, + 5 for the 0x63 section whose length byte 3 covers
  // AA BB CC, + 2 for field 0x1A. Skipping the unknown section must land on 0x1A, whose 0x2A gives
  // sequenceID 42. Priority 7 comes from the header byte 07.
  frame[3] = static_cast<uint8_t>(frame.size());
  auto m = Read(frame);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->JMSPriority, 7);
  EXPECT_EQ(m->sequenceID, 42);
}

TEST(MessageGolden, DeliveryCountComesFromTheHeader) {
  // Property JMSXDeliveryCount = 9 on the wire; redelivered byte 0 gives count 1.
  Bytes frame = {0x00, 0x00, 0x00, 0x00, 0x99, 0x55, 0xEE, 0xAA, 0x06, 0x00, 0x00, 0x00, 0x00,
                 0x16, 0x00, 0x06, 0x04, 0x02, 0x00, 0x00, 0x00, 0x00,
                 0x17, 0x00, 0x00, 0x00, 0x18,
                 0x12, 'J', 'M', 'S', 'X', 'D', 'e', 'l', 'i', 'v', 'e', 'r', 'y', 'C', 'o', 'u', 'n', 't', 0x00,
                 0x05, 0x00, 0x00, 0x00, 0x09};
  frame[3] = static_cast<uint8_t>(frame.size());
  auto m = Read(frame);
  ems_int count = 0;
  ASSERT_EQ(emsMsg_GetIntProperty(m.get(), "JMSXDeliveryCount", &count), EMS_OK);
  // Property section length 0x18 is 24: the name length 0x12 (18 = 17 letters + NUL) takes 19
  // bytes, then type 05 and the four-byte value 9. That wire value is not what is reported: the
  // count is 1, from the redelivered byte 00.
  EXPECT_EQ(count, 1);
  // A delivery count field of 4 raises it to 5; a redelivered byte of 2 alone gives 3.
  Bytes redelivered = {0x00, 0x00, 0x00, 0x00, 0x99, 0x55, 0xEE, 0xAA, 0x06, 0x00, 0x00, 0x00, 0x00,
                       0x16, 0x00, 0x06, 0x04, 0x02, 0x02, 0x00, 0x00, 0x00};
  redelivered[3] = static_cast<uint8_t>(redelivered.size());
  auto r = Read(redelivered);
  // Here the third header byte is 02, giving a count of 3 (that byte plus one), and JMSRedelivered
  // is set.
  EXPECT_EQ(r->deliveryCount, 3);
  EXPECT_TRUE(r->JMSRedelivered);
  // Offset 15 is the low byte of the header section length. Raising it from 6 to 12 takes in the
  // six bytes appended next: field 0x40 with value 4, which yields a count of 4 + 1 = 5.
  redelivered[15] = 0x0C;
  for (uint8_t b : {0x40, 0x05, 0x00, 0x00, 0x00, 0x04}) redelivered.push_back(b);
  redelivered[3] = static_cast<uint8_t>(redelivered.size());
  auto r2 = Read(redelivered);
  EXPECT_EQ(r2->deliveryCount, 5);
}

TEST(MessageGolden, BodyTypeOfAReplyIsInvalid) {
  Bytes reply = {0x00, 0x00, 0x00, 0x0D, 0x99, 0x55, 0xEE, 0xAA, 0x0A, 0x00, 0x00, 0x00, 0x01};
  auto m = Read(reply);
  emsMsgType type;
  // A type 0x0A frame with response id 1 and nothing after it has no body type, so GetBodyType
  // answers EMS_INVALID_MSG while the response id is still read.
  EXPECT_EQ(emsMsg_GetBodyType(m.get(), &type), EMS_INVALID_MSG);
  EXPECT_EQ(m->responseID, 1);
}

TEST(MessageGolden, CorruptMapBodyFailsOnAccessOnly) {
  // Announced body length 13 while the pairs use 12.
  Bytes frame = {0x00, 0x00, 0x00, 0x00, 0x99, 0x55, 0xEE, 0xAA, 0x05, 0x00, 0x00, 0x00, 0x00,
                 0x16, 0x00, 0x06, 0x04, 0x02, 0x00, 0x00, 0x00, 0x00,
                 0x18, 0x00, 0x00, 0x00, 0x0D, 0x02, 0x61, 0x00, 0x09, 0x02, 0x78, 0x00, 0x02, 0x62, 0x00, 0x01, 0x01, 0x00};
  frame[3] = static_cast<uint8_t>(frame.size());
  // Read succeeds on this 40-byte frame, and the body type is available, without the body having
  // been parsed.
  auto m = Read(frame);
  ASSERT_TRUE(m);
  emsMsgType type;
  ASSERT_EQ(emsMsg_GetBodyType(m.get(), &type), EMS_OK);
  EXPECT_EQ(type, EMS_MAP_MESSAGE);
  emsErrorContext ctx = 0;
  ASSERT_EQ(emsErrorContext_Create(&ctx), EMS_OK);
  const char* x = nullptr;
  // The body is parsed on first access: the announced 13 bytes hold 12 bytes of pairs plus a spare
  // 00, and the mismatch fails here with EMS_EXCEPTION.
  EXPECT_EQ(emsMapMsg_GetString(m.get(), "a", &x), EMS_EXCEPTION);
  const char* err = nullptr;
  // The failing getter leaves its message in this error context, and the last error string must
  // name the corrupt map body.
  ASSERT_EQ(emsErrorContext_GetLastErrorString(ctx, &err), EMS_OK);
  EXPECT_NE(std::string(err).find("Corrupted emsMapMsg body"), std::string::npos) << err;
  // Header and properties stay usable.
  ems_int count = 0;
  EXPECT_EQ(emsMsg_GetIntProperty(m.get(), "JMSXDeliveryCount", &count), EMS_OK);
}

}  // namespace
}  // namespace ems::testing
