// Round trips of every body type and every typed value through the frame writer and reader.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "msg/msg.h"
#include "msg_test_util.h"
#include "wire/stream.h"

namespace ems::testing {
namespace {

// Creates a message of the given frame type through the internal constructor and wraps it in
// MsgPtr. EXPECT_EQ is used because gtest ASSERT macros may only appear in functions returning
// void.
MsgPtr Typed(int32_t type) {
  emsMsgRecord* m = nullptr;
  EXPECT_EQ(_emsMsg_createWithType(&m, type), EMS_OK);
  return MsgPtr(m);
}

// Returns a fresh value holder already carrying the name, ready for one of the ValueCase set
// functions.
_emsMsgPOF* Named(const char* name) {
  _emsMsgPOF* p = _emsMsgPOF_create();
  EXPECT_EQ(_emsMsgPOF_setName(p, name), EMS_OK);
  return p;
}

// One value of every kind the wire can carry, each checked after the round trip.
struct ValueCase {
  // Used both as the property or map field name and as the SCOPED_TRACE label.
  const char* name;
  // Writes one value into a fresh holder. AsMapFieldsAndStreamElements calls it twice per case,
  // once for the map field and once for the stream element.
  void (*set)(_emsMsgPOF*);
  // Checks the field read back after the round trip against what set wrote.
  void (*check)(const emsMsgField&);
};

// Values are chosen to need their full element width: 300 needs more than a byte, -70000 more than
// 16 bits, INT64_MIN the top bit of 64. The array checks compare the whole array with memcmp over
// sizeof, so order and every byte count.
const int16_t kShorts[] = {1, -2, 300};
const int32_t kInts[] = {7, -70000};
const int64_t kLongs[] = {INT64_MIN, 5};
const float kFloats[] = {1.5f};
const double kDoubles[] = {-2.25, 1e300};
// Includes 0 and 0xFF so embedded zeros and high bytes must survive as bytes values.
const uint8_t kBlob[] = {0, 1, 2, 0xFF};

// Nineteen cases: null, each scalar, two strings, bytes, five array kinds and both nested message
// kinds. For grüße, size 8 is its 7 UTF-8 bytes (ü and ß take two each) plus the NUL. 0x20AC
// checks that a char keeps more than 8 bits, and a null string comes back as EMS_NULL rather than
// an empty EMS_UTF8.
const ValueCase kValues[] = {
    {"null", [](_emsMsgPOF* p) { _emsMsgPOF_setString(p, nullptr); }, [](const emsMsgField& f) { EXPECT_EQ(f.type, EMS_NULL); }},
    {"bool", [](_emsMsgPOF* p) { _emsMsgPOF_setScalar(p, kTagBoolean, 1); },
     [](const emsMsgField& f) { EXPECT_EQ(f.type, EMS_BOOL); EXPECT_EQ(f.data.boolValue, EMS_TRUE); }},
    {"byte", [](_emsMsgPOF* p) { _emsMsgPOF_setScalar(p, kTagByte, -5); },
     [](const emsMsgField& f) { EXPECT_EQ(f.type, EMS_BYTE); EXPECT_EQ(f.data.byteValue, -5); }},
    {"char", [](_emsMsgPOF* p) { _emsMsgPOF_setScalar(p, kTagChar, 0x20AC); },
     [](const emsMsgField& f) { EXPECT_EQ(f.type, EMS_WCHAR); EXPECT_EQ(f.data.wcharValue, 0x20AC); }},
    {"short", [](_emsMsgPOF* p) { _emsMsgPOF_setScalar(p, kTagShort, -12345); },
     [](const emsMsgField& f) { EXPECT_EQ(f.type, EMS_SHORT); EXPECT_EQ(f.data.shortValue, -12345); }},
    {"int", [](_emsMsgPOF* p) { _emsMsgPOF_setScalar(p, kTagInt, INT32_MIN); },
     [](const emsMsgField& f) { EXPECT_EQ(f.type, EMS_INT); EXPECT_EQ(f.data.intValue, INT32_MIN); }},
    {"long", [](_emsMsgPOF* p) { _emsMsgPOF_setScalar(p, kTagLong, 0x0123456789ABCDEFLL); },
     [](const emsMsgField& f) { EXPECT_EQ(f.type, EMS_LONG); EXPECT_EQ(f.data.longValue, 0x0123456789ABCDEFLL); }},
    {"float", [](_emsMsgPOF* p) { _emsMsgPOF_setFloat(p, -0.125f); },
     [](const emsMsgField& f) { EXPECT_EQ(f.type, EMS_FLOAT); EXPECT_EQ(f.data.floatValue, -0.125f); }},
    {"double", [](_emsMsgPOF* p) { _emsMsgPOF_setDouble(p, 6.02214076e23); },
     [](const emsMsgField& f) { EXPECT_EQ(f.type, EMS_DOUBLE); EXPECT_EQ(f.data.doubleValue, 6.02214076e23); }},
    {"string", [](_emsMsgPOF* p) { _emsMsgPOF_setString(p, "grüße"); },
     [](const emsMsgField& f) { EXPECT_EQ(f.type, EMS_UTF8); EXPECT_STREQ(f.data.utf8Value, "grüße"); EXPECT_EQ(f.size, 8); }},
    {"empty", [](_emsMsgPOF* p) { _emsMsgPOF_setString(p, ""); },
     [](const emsMsgField& f) { EXPECT_EQ(f.type, EMS_UTF8); EXPECT_STREQ(f.data.utf8Value, ""); }},
    {"bytes", [](_emsMsgPOF* p) { _emsMsgPOF_setBytes(p, kBlob, 4, true); },
     [](const emsMsgField& f) {
       EXPECT_EQ(f.type, EMS_BYTES);
       ASSERT_EQ(f.size, 4);
       // The size is asserted first so memcmp never reads past a shorter buffer.
       EXPECT_EQ(std::memcmp(f.data.bytesValue, kBlob, 4), 0);
     }},
    {"shorts", [](_emsMsgPOF* p) { _emsMsgPOF_setArray(p, kTagShortArray, kShorts, 3); },
     [](const emsMsgField& f) {
       EXPECT_EQ(f.type, EMS_SHORT_ARRAY);
       ASSERT_EQ(f.count, 3);
       // sizeof kShorts is 6 bytes, so all three elements are compared in host byte order.
       EXPECT_EQ(std::memcmp(f.data.arrayValue, kShorts, sizeof kShorts), 0);
     }},
    {"ints", [](_emsMsgPOF* p) { _emsMsgPOF_setArray(p, kTagIntArray, kInts, 2); },
     [](const emsMsgField& f) {
       EXPECT_EQ(f.type, EMS_INT_ARRAY);
       ASSERT_EQ(f.count, 2);
       EXPECT_EQ(std::memcmp(f.data.arrayValue, kInts, sizeof kInts), 0);
     }},
    {"longs", [](_emsMsgPOF* p) { _emsMsgPOF_setArray(p, kTagLongArray, kLongs, 2); },
     [](const emsMsgField& f) {
       EXPECT_EQ(f.type, EMS_LONG_ARRAY);
       ASSERT_EQ(f.count, 2);
       EXPECT_EQ(std::memcmp(f.data.arrayValue, kLongs, sizeof kLongs), 0);
     }},
    {"floats", [](_emsMsgPOF* p) { _emsMsgPOF_setArray(p, kTagFloatArray, kFloats, 1); },
     [](const emsMsgField& f) {
       EXPECT_EQ(f.type, EMS_FLOAT_ARRAY);
       ASSERT_EQ(f.count, 1);
       EXPECT_EQ(std::memcmp(f.data.arrayValue, kFloats, sizeof kFloats), 0);
     }},
    {"doubles", [](_emsMsgPOF* p) { _emsMsgPOF_setArray(p, kTagDoubleArray, kDoubles, 2); },
     [](const emsMsgField& f) {
       EXPECT_EQ(f.type, EMS_DOUBLE_ARRAY);
       ASSERT_EQ(f.count, 2);
       EXPECT_EQ(std::memcmp(f.data.arrayValue, kDoubles, sizeof kDoubles), 0);
     }},
    {"map",
     [](_emsMsgPOF* p) {
       emsMsg inner = nullptr;
       ASSERT_EQ(emsMapMsg_Create(&inner), EMS_OK);
       ASSERT_EQ(emsMapMsg_SetString(inner, "k", "v"), EMS_OK);
       // The inner map, with one string field k, is stored under kTagMapMsg and checked through
       // the public getter after the outer round trip.
       ASSERT_EQ(_emsMsgPOF_setMessage(p, kTagMapMsg, inner), EMS_OK);
     },
     [](const emsMsgField& f) {
       ASSERT_EQ(f.type, EMS_MAP_MSG);
       const char* v = nullptr;
       ASSERT_EQ(emsMapMsg_GetString(f.data.msgValue, "k", &v), EMS_OK);
       EXPECT_STREQ(v, "v");
     }},
    {"stream",
     [](_emsMsgPOF* p) {
       emsMsgRecord* inner = nullptr;
       // The inner stream is built with the internal constructor and receives a single int element
       // 42.
       ASSERT_EQ(_emsMsg_createWithType(&inner, kFrameStreamMsg), EMS_OK);
       _emsMsgPOF* e = _emsMsgPOF_create();
       _emsMsgPOF_setScalar(e, kTagInt, 42);
       ASSERT_EQ(_emsStreamMsg_addElement(inner, e), EMS_OK);
       ASSERT_EQ(_emsMsgPOF_setMessage(p, kTagStreamMsg, inner), EMS_OK);
     },
     [](const emsMsgField& f) {
       ASSERT_EQ(f.type, EMS_STREAM_MSG);
       ASSERT_EQ(f.data.msgValue->streamElements->size(), 1u);
       // The nested stream's elements are read straight from streamElements, so the element is
       // checked by its raw i32 value.
       EXPECT_EQ((*f.data.msgValue->streamElements)[0]->data.i32, 42);
     }},
};

// Runs each test with _emsMsg_useWireReference set to false and then to true. The setter takes no
// message, so its setting reaches beyond one message; TearDown puts it back to true for whatever
// runs next.
class EveryValue : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { _emsMsg_useWireReference(GetParam()); }
  void TearDown() override { _emsMsg_useWireReference(true); }
};

TEST_P(EveryValue, AsPropertiesOfAControlRequest) {
  emsMsgRecord* raw = nullptr;
  // A control request of type 23, response id 99 and priority 9. Control requests carry their data
  // as properties, so every kind of value is tried there.
  ASSERT_EQ(_emsMsg_createWithTypeRidPriority(&raw, 23, 99, 9), EMS_OK);
  MsgPtr m(raw);
  for (const auto& v : kValues) {
    _emsMsgPOF* p = Named(v.name);
    v.set(p);
    // Streaming v.name names the case whose property was refused.
    ASSERT_EQ(_emsMsg_setProperty(m.get(), p), EMS_OK) << v.name;
  }
  // The type and response id must survive the write and read alongside the properties.
  auto back = RoundTrip(m.get());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->type, 23);
  EXPECT_EQ(back->responseID, 99);
  for (const auto& v : kValues) {
    emsMsgField f;
    // The ASSERT carries v.name itself because the SCOPED_TRACE is only set up on the next line.
    ASSERT_EQ(emsMsg_GetProperty(back.get(), v.name, &f), EMS_OK) << v.name;
    SCOPED_TRACE(v.name);
    v.check(f);
  }
}

TEST_P(EveryValue, AsMapFieldsAndStreamElements) {
  auto map = Typed(kFrameMapMsg);
  auto stream = Typed(kFrameStreamMsg);
  for (const auto& v : kValues) {
    _emsMsgPOF* p = Named(v.name);
    v.set(p);
    ASSERT_EQ(_emsMapMsg_setField(map.get(), p), EMS_OK);
    // The stream element gets its own holder, filled by the same set function but never named.
    _emsMsgPOF* e = _emsMsgPOF_create();
    v.set(e);
    ASSERT_EQ(_emsStreamMsg_addElement(stream.get(), e), EMS_OK);
  }
  auto map_back = RoundTrip(map.get());
  auto stream_back = RoundTrip(stream.get());
  // Stream elements are inspected directly in streamElements, so the body is lifted explicitly
  // first. The map side goes through emsMapMsg_GetField instead.
  ASSERT_EQ(_emsMsg_liftBody(stream_back.get()), EMS_OK);
  // Element i must line up with kValues[i], so the stream must keep write order and all 19
  // elements.
  ASSERT_EQ(stream_back->streamElements->size(), std::size(kValues));
  size_t i = 0;
  for (const auto& v : kValues) {
    SCOPED_TRACE(v.name);
    emsMsgField f;
    ASSERT_EQ(emsMapMsg_GetField(map_back.get(), v.name, &f), EMS_OK);
    v.check(f);
    // _emsMsgPOF_toField turns the raw element into an emsMsgField, so the same check function
    // applies to both containers.
    ASSERT_EQ(_emsMsgPOF_toField((*stream_back->streamElements)[i++], &f), EMS_OK);
    v.check(f);
  }
}

// Instantiates every EveryValue test with the parameter false and with true.
INSTANTIATE_TEST_SUITE_P(WireReferences, EveryValue, ::testing::Bool());

TEST(BodyRoundTrip, BytesAndObject) {
  auto bytes = Typed(kFrameBytesMsg);
  std::string data(1000, 'z');
  ASSERT_EQ(_emsBytesMsg_writeBytes(bytes.get(), data.data(), 1000), EMS_OK);
  auto back = RoundTrip(bytes.get());
  ASSERT_EQ(_emsMsg_liftBody(back.get()), EMS_OK);
  ASSERT_NE(back->bytesBody, nullptr);
  // buflen must count all 1000 bytes, and the buffer data must hold them unchanged.
  ASSERT_EQ(back->bytesBody->buflen, 1000);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(back->bytesBody->buffer->data), 1000), data);
  // Writable again after MakeWriteable: appends behind the received bytes.
  ASSERT_EQ(emsMsg_MakeWriteable(back.get()), EMS_OK);
  // After MakeWriteable, the one-byte append goes behind the 1000 received bytes, so the next
  // round trip reports 1001.
  ASSERT_EQ(_emsBytesMsg_writeBytes(back.get(), "!", 1), EMS_OK);
  auto again = RoundTrip(back.get());
  ASSERT_EQ(_emsMsg_liftBody(again.get()), EMS_OK);
  EXPECT_EQ(again->bytesBody->buflen, 1001);

  auto object = Typed(kFrameObjectMsg);
  ASSERT_EQ(_emsObjectMsg_setBytes(object.get(), "\x01\x02\x03", 3), EMS_OK);
  auto obj_back = RoundTrip(object.get());
  ASSERT_EQ(_emsMsg_liftBody(obj_back.get()), EMS_OK);
  // Object bodies carry raw bytes; the three bytes set must come back with objectBytesLength 3 and
  // the same content.
  ASSERT_EQ(obj_back->objectBytesLength, 3);
  EXPECT_EQ(std::memcmp(obj_back->objectBytes, "\x01\x02\x03", 3), 0);
}

TEST(BodyRoundTrip, EmptyBytesAndObjectHaveNoBody) {
  // Bytes, object and stream messages with nothing written: the writer emits no body (bodySize 0)
  // and _hasBody on the read message reports none.
  for (int32_t type : {kFrameBytesMsg, kFrameObjectMsg, kFrameStreamMsg}) {
    auto m = Typed(type);
    Bytes frame = Frame(m.get());
    EXPECT_EQ(m->bodySize, 0) << type;
    auto back = Read(frame);
    // Seeded with true so the check proves _hasBody wrote false.
    bool has = true;
    ASSERT_EQ(_hasBody(back.get(), &has), EMS_OK);
    EXPECT_FALSE(has);
  }
}

TEST(BodyRoundTrip, HeaderFieldsSurvive) {
  auto m = Typed(kFrameTextMsg);
  ASSERT_EQ(emsTextMsg_SetText(m.get(), "x"), EMS_OK);
  ASSERT_EQ(emsMsg_SetPriority(m.get(), 9), EMS_OK);
  ASSERT_EQ(emsMsg_SetDeliveryMode(m.get(), EMS_RELIABLE), EMS_OK);
  // Expiration, timestamp and delivery time all use values above 2^32, so the upper bytes of each
  // field must survive too.
  ASSERT_EQ(emsMsg_SetExpiration(m.get(), 1700000000000), EMS_OK);
  ASSERT_EQ(emsMsg_SetTimestamp(m.get(), 1699999999999), EMS_OK);
  ASSERT_EQ(emsMsg_SetMessageID(m.get(), "ID:abc"), EMS_OK);
  ASSERT_EQ(emsMsg_SetCorrelationID(m.get(), "corr"), EMS_OK);
  ASSERT_EQ(emsMsg_SetType(m.get(), "typ"), EMS_OK);
  // Delivery time and encoding are written directly into the fields; encoding gets a heap copy
  // from strdup.
  m->JMSDeliveryTime = 1700000000123;
  _emsDestination* reply = nullptr;
  ASSERT_EQ(_emsDestination_create(&reply, EMS_QUEUE, const_cast<char*>("$TMP$.x.1"), true), EMS_OK);
  // The reply-to destination is a queue, and both its type and its name must survive.
  _emsMsg_setReplyTo(m.get(), reply);
  _emsDestination_Release(reply);
  m->encoding = strdup("UTF-8");

  auto back = RoundTrip(m.get());
  EXPECT_EQ(back->JMSPriority, 9);
  EXPECT_EQ(back->JMSDeliveryMode, EMS_RELIABLE);
  EXPECT_EQ(back->JMSExpiration, 1700000000000);
  EXPECT_EQ(back->JMSTimestamp, 1699999999999);
  EXPECT_EQ(back->JMSDeliveryTime, 1700000000123);
  EXPECT_STREQ(back->JMSMessageID, "ID:abc");
  EXPECT_STREQ(back->JMSCorrelationID, "corr");
  EXPECT_STREQ(back->JMSType, "typ");
  EXPECT_STREQ(back->encoding, "UTF-8");
  emsDestinationType type;
  const char* name;
  ASSERT_EQ(emsMsg_GetReplyToName(back.get(), &type, &name), EMS_OK);
  EXPECT_EQ(type, EMS_QUEUE);
  EXPECT_STREQ(name, "$TMP$.x.1");
}

TEST(BodyRoundTrip, CopyIsIndependent) {
  auto m = Typed(kFrameMapMsg);
  ASSERT_EQ(emsMapMsg_SetString(m.get(), "f", "v"), EMS_OK);
  emsMsg copy = nullptr;
  // The copy is taken before the original's field changes, and it must keep v afterwards.
  ASSERT_EQ(emsMsg_CreateCopy(m.get(), &copy), EMS_OK);
  MsgPtr owned(copy);
  ASSERT_EQ(emsMapMsg_SetString(m.get(), "f", "changed"), EMS_OK);
  const char* v = nullptr;
  ASSERT_EQ(emsMapMsg_GetString(copy, "f", &v), EMS_OK);
  EXPECT_STREQ(v, "v");
}

TEST(BodyRoundTrip, ReceivedMessageIsReadOnlyUntilMadeWriteable) {
  auto m = Typed(kFrameMapMsg);
  ASSERT_EQ(emsMapMsg_SetString(m.get(), "f", "v"), EMS_OK);
  auto back = RoundTrip(m.get());
  // A message from RoundTrip is read-only: body and property setters both fail with
  // EMS_MSG_NOT_WRITEABLE until emsMsg_MakeWriteable.
  EXPECT_EQ(emsMapMsg_SetString(back.get(), "g", "w"), EMS_MSG_NOT_WRITEABLE);
  EXPECT_EQ(emsMsg_SetIntProperty(back.get(), "p", 1), EMS_MSG_NOT_WRITEABLE);
  ASSERT_EQ(emsMsg_MakeWriteable(back.get()), EMS_OK);
  EXPECT_EQ(emsMapMsg_SetString(back.get(), "g", "w"), EMS_OK);
  EXPECT_EQ(emsMsg_SetIntProperty(back.get(), "p", 1), EMS_OK);
  // Replacing a field that pointed into the received bytes keeps the others intact.
  EXPECT_EQ(emsMapMsg_SetString(back.get(), "f", "v2"), EMS_OK);
  // Field f came from the received bytes and was replaced. The second round trip must show v2 for
  // f and still carry the added g.
  auto again = RoundTrip(back.get());
  const char* v = nullptr;
  ASSERT_EQ(emsMapMsg_GetString(again.get(), "f", &v), EMS_OK);
  EXPECT_STREQ(v, "v2");
  ASSERT_EQ(emsMapMsg_GetString(again.get(), "g", &v), EMS_OK);
  EXPECT_STREQ(v, "w");
}

TEST(BodyRoundTrip, TextMessageApi) {
  emsMsg map = nullptr;
  ASSERT_EQ(emsMapMsg_Create(&map), EMS_OK);
  MsgPtr owned(map);
  const char* text;
  // Text accessors on a map message fail with EMS_INVALID_MSG for both reading and writing.
  EXPECT_EQ(emsTextMsg_GetText(map, &text), EMS_INVALID_MSG);
  EXPECT_EQ(emsTextMsg_SetText(map, "x"), EMS_INVALID_MSG);
  emsMsg t = nullptr;
  ASSERT_EQ(emsTextMsg_Create(&t), EMS_OK);
  MsgPtr owned_t(t);
  EXPECT_EQ(emsTextMsg_GetText(t, nullptr), EMS_INVALID_ARG);
  ASSERT_EQ(emsTextMsg_SetText(t, "a"), EMS_OK);
  // Setting nullptr after a is accepted and clears the text, so GetText then reports nullptr, as
  // for a text never set.
  ASSERT_EQ(emsTextMsg_SetText(t, nullptr), EMS_OK);
  ASSERT_EQ(emsTextMsg_GetText(t, &text), EMS_OK);
  EXPECT_EQ(text, nullptr);
  // A null message is reported as EMS_INVALID_MSG, not EMS_INVALID_ARG.
  EXPECT_EQ(emsTextMsg_GetText(nullptr, &text), EMS_INVALID_MSG);
}

TEST(Compression, TextBodyCompressesOnlyWhenAsked) {
  auto m = Typed(kFrameTextMsg);
  std::string text(2000, 'q');
  ASSERT_EQ(emsTextMsg_SetText(m.get(), text.c_str()), EMS_OK);
  // The JMS_EMS_COMPRESS property requests compression. Whether the body is compressed also
  // depends on the session attached when the frame is written.
  ASSERT_EQ(emsMsg_SetBooleanProperty(m.get(), "JMS_EMS_COMPRESS", EMS_TRUE), EMS_OK);
  // Without a session the body goes plain.
  Bytes plain = Frame(m.get());
  // With a session of a server that understands compression it shrinks and reads back.
  AttachSession(m.get(), 1, false, 3);
  Bytes packed = Frame(m.get());
  // 2000 repeated q characters must shrink by more than 1000 bytes once compressed.
  EXPECT_LT(packed.size() + 1000, plain.size());
  auto back = Read(packed);
  EXPECT_TRUE(back->compressed);
  const char* got = nullptr;
  ASSERT_EQ(emsTextMsg_GetText(back.get(), &got), EMS_OK);
  EXPECT_EQ(std::string(got), text);
  // Protocol version 1 does not allow it.
  AttachSession(m.get(), 1, false, 1);
  Bytes old_server = Frame(m.get());
  // With protocol 1, the frame stays larger than the 2000-byte text, so the body went plain
  // although the property is still set.
  EXPECT_GT(old_server.size(), text.size());
  EXPECT_FALSE(Read(old_server)->compressed);
}

TEST(Compression, BodyThatDoesNotShrinkGoesPlainWithFieldZero) {
  auto m = Typed(kFrameTextMsg);
  ASSERT_EQ(emsTextMsg_SetText(m.get(), "ab"), EMS_OK);
  ASSERT_EQ(emsMsg_SetBooleanProperty(m.get(), "JMS_EMS_COMPRESS", EMS_TRUE), EMS_OK);
  AttachSession(m.get(), 1, false, 3);
  // Two letters cannot shrink, so the frame carries field 61 (0x3D) with value 0 and the plain
  // body.
  Bytes frame = Frame(m.get());
  // Field 61 with value 0 in the header section; the body is the plain string.
  bool found = false;
  // The scan starts at 16, past the frame header, type, response id and the section tag and
  // length.
  for (size_t i = 16; i + 1 < frame.size(); ++i) {
    if (frame[i] == 0x3D && frame[i + 1] == 0x00) found = true;
  }
  EXPECT_TRUE(found);
  // The last four bytes are the plain string: length 3 counting the NUL, then a, b and the NUL.
  EXPECT_EQ(Bytes(frame.end() - 4, frame.end()), (Bytes{0x03, 'a', 'b', 0x00}));
  auto back = Read(frame);
  EXPECT_FALSE(back->compressed);
}

TEST(Compression, BytesAndMapBodiesReadBack) {
  auto bytes = Typed(kFrameBytesMsg);
  std::string data(5000, 'r');
  ASSERT_EQ(_emsBytesMsg_writeBytes(bytes.get(), data.data(), 5000), EMS_OK);
  ASSERT_EQ(emsMsg_SetBooleanProperty(bytes.get(), "JMS_EMS_COMPRESS", EMS_TRUE), EMS_OK);
  AttachSession(bytes.get(), 1, false, 3);
  Bytes frame = Frame(bytes.get());
  // 5000 repeated r characters must fall below 1000 bytes on the wire.
  EXPECT_LT(frame.size(), 1000u);
  auto back = Read(frame);
  ASSERT_EQ(_emsMsg_liftBody(back.get()), EMS_OK);
  ASSERT_EQ(back->bytesBody->buflen, 5000);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(back->bytesBody->buffer->data), 5000), data);

  auto map = Typed(kFrameMapMsg);
  // Fifty fields with the same value give the map body enough repetition to compress.
  for (int i = 0; i < 50; ++i) {
    std::string name = "field" + std::to_string(i);
    ASSERT_EQ(emsMapMsg_SetString(map.get(), name.c_str(), "same value over and over"), EMS_OK);
  }
  ASSERT_EQ(emsMsg_SetBooleanProperty(map.get(), "JMS_EMS_COMPRESS", EMS_TRUE), EMS_OK);
  AttachSession(map.get(), 1, false, 3);
  auto map_back = Read(Frame(map.get()));
  EXPECT_TRUE(map_back->compressed);
  const char* v = nullptr;
  // The last field written must be readable through the compressed body.
  ASSERT_EQ(emsMapMsg_GetString(map_back.get(), "field49", &v), EMS_OK);
  EXPECT_STREQ(v, "same value over and over");
}

}  // namespace
}  // namespace ems::testing
