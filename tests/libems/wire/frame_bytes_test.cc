// Whole frames byte for byte: every body type, every typed value (as property, map field and
// stream element), every header field and the destination forms, each written out by hand from
// the wire format. They pin the encoder's output, so that a faster encoder writes exactly the same
// bytes.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "dest/destination.h"
#include "msg/msg.h"
#include "msg_test_util.h"
#include "wire/stream.h"

namespace ems::testing {
namespace {

// Pieces of expected frames.
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  // Appends each part in list order, so Cat({}) is empty and Cat({a, b}) is a's bytes followed by
  // b's. Nested Cat calls build whole frames out of these pieces.
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// High byte first: Be16(300) gives {0x01, 0x2C}. Be32 and Be64 split the value into halves and
// reuse the narrower form, so Be32(12) is {0, 0, 0, 0x0C}.
Bytes Be16(uint16_t v) { return {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)}; }
Bytes Be32(uint32_t v) { return Cat({Be16(static_cast<uint16_t>(v >> 16)), Be16(static_cast<uint16_t>(v))}); }
Bytes Be64(uint64_t v) { return Cat({Be32(static_cast<uint32_t>(v >> 32)), Be32(static_cast<uint32_t>(v))}); }

// String form of a text shorter than 127 bytes: one length byte (length + 1), the text, a NUL.
Bytes Str(std::string_view s) {
  // Only the one-byte length form is built here, so a text of 127 bytes or more fails the test
  // rather than producing wrong bytes. Str("k") is {0x02, 'k', 0x00}.
  EXPECT_LT(s.size(), 127u);
  Bytes out{static_cast<uint8_t>(s.size() + 1)};
  out.insert(out.end(), s.begin(), s.end());
  out.push_back(0);
  return out;
}

// Subject token: length + 2, the bytes, a NUL.
Bytes Tok(std::string_view s) {
  // The length byte counts the text plus 2, which equals the whole token's size: Tok("q") is
  // {0x03, 'q', 0x00}, and Tok("") is {0x02, 0x00}, which is how empty parts appear in the
  // destination cases.
  Bytes out{static_cast<uint8_t>(s.size() + 2)};
  out.insert(out.end(), s.begin(), s.end());
  out.push_back(0);
  return out;
}

// A section is its one-byte id, then its content length in 2 bytes (Section16) or 4 bytes
// (Section32), then the content. Throughout these tests the header uses the 16-bit form, and
// properties and body use the 32-bit one.
Bytes Section16(uint8_t id, const Bytes& content) {
  return Cat({{id}, Be16(static_cast<uint16_t>(content.size())), content});
}
Bytes Section32(uint8_t id, const Bytes& content) { return Cat({{id}, Be32(static_cast<uint32_t>(content.size())), content}); }

Bytes FrameBytes(uint8_t type, uint32_t response_id, const Bytes& sections) {
  // The leading length counts itself: 4 length bytes, 4 fixed bytes, 1 type byte and 4 response-id
  // bytes give the 13, and the sections are added to that. For the state-determination map the
  // total is 330.
  return Cat({Be32(static_cast<uint32_t>(13 + sections.size())), {0x99, 0x55, 0xEE, 0xAA, type}, Be32(response_id), sections});
}

// The header fields that every message without session and without further settings carries:
// priority 4, persistent, not redelivered, session 0, no destination, expiration 0, flags 0x40
// (JMS 2.0 delivery count), delivery time 0 and the delivery count field.
Bytes PlainHeader() {
  // The content is 6 + 3 + 2 + 8 + 6 = 25 bytes, so the section starts 0x16 0x00 0x19 and takes 28
  // bytes of the frame.
  return Section16(0x16, Cat({{0x04, 0x02, 0x00, 0x00, 0x00, 0x00}, {0x3F, 0x02, 0x40}, {0x49, 0x06}, Be64(0),
                              {0x40, 0x05, 0x00, 0x00, 0x00, 0x00}}));
}

// --- The state-determination map as a producer sends it.

const char* const kTopic = "NL.ZT.IT.SOLVARA.STATEDETERMINATION.INBOUND.T.01";

// Builds through the setters the message that StateDeterminationFrame spells out byte by byte, so
// each setting made here must have its counterpart there.
MsgPtr StateDeterminationMap() {
  emsMsg m = nullptr;
  EXPECT_EQ(emsMapMsg_Create(&m), EMS_OK);
  MsgPtr owned(m);
  EXPECT_EQ(emsMapMsg_SetString(m, "rollingStockNumber", "2601"), EMS_OK);
  EXPECT_EQ(emsMapMsg_SetString(m, "timeOfGeneration", "2024-06-14T12:35:19Z"), EMS_OK);
  EXPECT_EQ(emsMapMsg_SetString(m, "stateSource", "DIO2"), EMS_OK);
  EXPECT_EQ(emsMapMsg_SetString(m, "stateTime", "2024-06-14T12:35:18Z"), EMS_OK);
  EXPECT_EQ(emsMapMsg_SetString(m, "stateName", "DIO0"), EMS_OK);
  EXPECT_EQ(emsMapMsg_SetString(m, "stateValue", "1"), EMS_OK);
  EXPECT_EQ(emsMapMsg_SetBoolean(m, "stateValidity", EMS_TRUE), EMS_OK);
  _emsDestination* d = nullptr;
  EXPECT_EQ(_emsDestination_create(&d, EMS_TOPIC, const_cast<char*>(kTopic), true), EMS_OK);
  _emsMsg_setDestination(m, d);
  _emsDestination_Release(d);
  EXPECT_EQ(emsMsg_SetDeliveryMode(m, EMS_NON_PERSISTENT), EMS_OK);
  EXPECT_EQ(emsMsg_SetMessageID(m, "ID:EMS-SERVER.1234567890ABCDEF:42"), EMS_OK);
  EXPECT_EQ(emsMsg_SetTimestamp(m, 1718368519000), EMS_OK);
  EXPECT_EQ(emsMsg_SetExpiration(m, 1718368579000), EMS_OK);
  // Set on the record directly. It must equal the timestamp so that it matches the delivery-time
  // bytes in StateDeterminationFrame.
  m->JMSDeliveryTime = 1718368519000;
  // With jms20 true, the header carries flag 0x40 and the delivery count field. The text-message
  // and compressed tests attach with false, and their headers have neither.
  AttachSession(m, 5, /*jms20=*/true, /*protocol=*/3);
  return owned;
}

Bytes StateDeterminationFrame() {
  // Kind byte, two-byte length, part count, then one token per dot-separated part. As in
  // DestinationForms, the length is the token bytes plus 3: here 4+4+4+9+20+9+3+4 = 57, plus 3
  // gives 60.
  const Bytes topic = Cat({{0x02}, Be16(60), {8}, Tok("NL"), Tok("ZT"), Tok("IT"), Tok("SOLVARA"),
                           Tok("STATEDETERMINATION"), Tok("INBOUND"), Tok("T"), Tok("01")});
  // Each field that is set appears in this order, and the encoder must match it exactly.
  // EveryHeaderFieldOfATextMessage fills the fields that this message leaves out.
  const Bytes header = Cat({
      {0x04, 0x01, 0x00},                                        // priority, non-persistent, not redelivered
      {0x05},                                                    // session id
      topic,                                                     // destination
      {0xE6, 0x01, 0x90, 0x16, 0xBF, 0xAD, 0xB8},                // expiration 1718368579000
      {0x32}, Be64(1718368519000),                               // timestamp
      {0x36}, Str("ID:EMS-SERVER.1234567890ABCDEF:42"),          // message id
      {0x3F, 0x02, 0x40},                                        // flags: JMS 2.0 delivery count
      {0x49, 0x06}, Be64(1718368519000),                         // delivery time
      {0x40, 0x05, 0x00, 0x00, 0x00, 0x00},                      // delivery count
  });
  // Each map field is its name in Str form, a value tag and the value, in the order the fields
  // were set. The boolean uses tag 0x01 with a single byte.
  const Bytes body = Cat({
      Str("rollingStockNumber"), {0x09}, Str("2601"),
      Str("timeOfGeneration"), {0x09}, Str("2024-06-14T12:35:19Z"),
      Str("stateSource"), {0x09}, Str("DIO2"),
      Str("stateTime"), {0x09}, Str("2024-06-14T12:35:18Z"),
      Str("stateName"), {0x09}, Str("DIO0"),
      Str("stateValue"), {0x09}, Str("1"),
      Str("stateValidity"), {0x01, 0x01},
  });
  // Frame type 0x05 is a map message, the same type the map-fields container uses. The response id
  // is 0.
  return FrameBytes(0x05, 0, Cat({Section16(0x16, header), Section32(0x18, body)}));
}

TEST(FrameBytes, StateDeterminationMap) {
  auto m = StateDeterminationMap();
  const Bytes expected = StateDeterminationFrame();
  // Checking the hand-built size first separates a mistake in the expected bytes from a mismatch
  // in the encoder's output.
  ASSERT_EQ(expected.size(), 330u);
  EXPECT_EQ(Frame(m.get()), expected);
  // Once the frame is written, the record's totalSize is expected to equal the frame length.
  EXPECT_EQ(m->totalSize, 330);
}

// --- Every typed value.

const int16_t kShorts[] = {1, -2, 300};
const int32_t kInts[] = {7, -70000};
const int64_t kLongs[] = {INT64_MIN, 5};
const float kFloats[] = {1.5f};
const double kDoubles[] = {-2.25, 1.5};
const uint8_t kBlob[] = {0x00, 0x01, 0x02, 0xFF};

// Pairs a setter applied to a fresh value with the bytes it must produce. The name is not part of
// wire; the container adds it in front when the value is named.
struct ValueCase {
  const char* name;
  void (*set)(_emsMsgPOF*);
  Bytes wire;  // tag and value
};

// 200 bytes plus the NUL is 201 = 0xC9. A string that long takes the two-byte length 0x80 0xC9,
// that is 0x8000 | 201, the same form the compressed test checks.
const std::string kLongText(200, 'L');

// Worked encodings: byte -5 is 0xFB and short -12345 is 0xCFC7 in two's complement. The string
// length byte counts UTF-8 bytes plus the NUL ("grüße" is 7 + 1 = 8). Array length bytes count
// bytes rather than elements (two ints give 0x08). The empty string {0x09, 0x01, 0x00} differs
// from null {0x00}.
const ValueCase kValues[] = {
    {"null", [](_emsMsgPOF* p) { _emsMsgPOF_setString(p, nullptr); }, {0x00}},
    {"bool", [](_emsMsgPOF* p) { _emsMsgPOF_setScalar(p, kTagBoolean, 1); }, {0x01, 0x01}},
    {"false", [](_emsMsgPOF* p) { _emsMsgPOF_setScalar(p, kTagBoolean, 0); }, {0x01, 0x00}},
    {"byte", [](_emsMsgPOF* p) { _emsMsgPOF_setScalar(p, kTagByte, -5); }, {0x02, 0xFB}},
    {"char", [](_emsMsgPOF* p) { _emsMsgPOF_setScalar(p, kTagChar, 0x20AC); }, {0x03, 0x20, 0xAC}},
    {"short", [](_emsMsgPOF* p) { _emsMsgPOF_setScalar(p, kTagShort, -12345); }, {0x04, 0xCF, 0xC7}},
    {"int", [](_emsMsgPOF* p) { _emsMsgPOF_setScalar(p, kTagInt, INT32_MIN); }, {0x05, 0x80, 0x00, 0x00, 0x00}},
    {"long", [](_emsMsgPOF* p) { _emsMsgPOF_setScalar(p, kTagLong, 0x0123456789ABCDEFLL); },
     {0x06, 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}},
    {"float", [](_emsMsgPOF* p) { _emsMsgPOF_setFloat(p, -0.125f); }, {0x07, 0xBE, 0x00, 0x00, 0x00}},
    {"double", [](_emsMsgPOF* p) { _emsMsgPOF_setDouble(p, -2.25); }, {0x08, 0xC0, 0x02, 0, 0, 0, 0, 0, 0}},
    {"string", [](_emsMsgPOF* p) { _emsMsgPOF_setString(p, "grüße"); },
     {0x09, 0x08, 0x67, 0x72, 0xC3, 0xBC, 0xC3, 0x9F, 0x65, 0x00}},
    {"empty", [](_emsMsgPOF* p) { _emsMsgPOF_setString(p, ""); }, {0x09, 0x01, 0x00}},
    // 201 bytes with the NUL: a two-byte length.
    {"longtext", [](_emsMsgPOF* p) { _emsMsgPOF_setString(p, kLongText.c_str()); },
     Cat({{0x09, 0x80, 0xC9}, Bytes(kLongText.begin(), kLongText.end()), {0x00}})},
    {"bytes", [](_emsMsgPOF* p) { _emsMsgPOF_setBytes(p, kBlob, 4, true); }, {0x0A, 0x04, 0x00, 0x01, 0x02, 0xFF}},
    {"nobytes", [](_emsMsgPOF* p) { _emsMsgPOF_setBytes(p, kBlob, 0, true); }, {0x0A, 0x00}},
    {"shorts", [](_emsMsgPOF* p) { _emsMsgPOF_setArray(p, kTagShortArray, kShorts, 3); },
     {0x0C, 0x06, 0x00, 0x01, 0xFF, 0xFE, 0x01, 0x2C}},
    {"ints", [](_emsMsgPOF* p) { _emsMsgPOF_setArray(p, kTagIntArray, kInts, 2); },
     {0x0D, 0x08, 0x00, 0x00, 0x00, 0x07, 0xFF, 0xFE, 0xEE, 0x90}},
    {"longs", [](_emsMsgPOF* p) { _emsMsgPOF_setArray(p, kTagLongArray, kLongs, 2); },
     Cat({{0x0E, 0x10}, Be64(0x8000000000000000ULL), Be64(5)})},
    {"floats", [](_emsMsgPOF* p) { _emsMsgPOF_setArray(p, kTagFloatArray, kFloats, 1); }, {0x0F, 0x04, 0x3F, 0xC0, 0x00, 0x00}},
    {"doubles", [](_emsMsgPOF* p) { _emsMsgPOF_setArray(p, kTagDoubleArray, kDoubles, 2); },
     Cat({{0x10, 0x10}, Be64(0xC002000000000000ULL), Be64(0x3FF8000000000000ULL)})},
    {"noints", [](_emsMsgPOF* p) { _emsMsgPOF_setArray(p, kTagIntArray, kInts, 0); }, {0x0D, 0x00}},
    {"map",
     [](_emsMsgPOF* p) {
       // The nested map is written as tag 0x0B, a 4-byte length and its fields: Str("k") 3 + tag 1
       // + Str("v") 3 + Str("t") 3 + bool 2 = 12.
       emsMsg inner = nullptr;
       ASSERT_EQ(emsMapMsg_Create(&inner), EMS_OK);
       ASSERT_EQ(emsMapMsg_SetString(inner, "k", "v"), EMS_OK);
       ASSERT_EQ(emsMapMsg_SetBoolean(inner, "t", EMS_FALSE), EMS_OK);
       ASSERT_EQ(_emsMsgPOF_setMessage(p, kTagMapMsg, inner), EMS_OK);
     },
     Cat({{0x0B}, Be32(12), Str("k"), {0x09}, Str("v"), Str("t"), {0x01, 0x00}})},
    {"emptymap",
     [](_emsMsgPOF* p) {
       // An empty map still writes its tag and a zero length.
       emsMsg inner = nullptr;
       ASSERT_EQ(emsMapMsg_Create(&inner), EMS_OK);
       ASSERT_EQ(_emsMsgPOF_setMessage(p, kTagMapMsg, inner), EMS_OK);
     },
     Cat({{0x0B}, Be32(0)})},
    {"stream",
     [](_emsMsgPOF* p) {
       // Stream elements carry no names, so the length is the int tag with its 4 bytes (5) plus
       // the string tag and Str("s") (1 + 3), giving 9.
       emsMsgRecord* inner = nullptr;
       ASSERT_EQ(_emsMsg_createWithType(&inner, kFrameStreamMsg), EMS_OK);
       _emsMsgPOF* e = _emsMsgPOF_create();
       _emsMsgPOF_setScalar(e, kTagInt, 42);
       ASSERT_EQ(_emsStreamMsg_addElement(inner, e), EMS_OK);
       e = _emsMsgPOF_create();
       ASSERT_EQ(_emsMsgPOF_setString(e, "s"), EMS_OK);
       ASSERT_EQ(_emsStreamMsg_addElement(inner, e), EMS_OK);
       ASSERT_EQ(_emsMsgPOF_setMessage(p, kTagStreamMsg, inner), EMS_OK);
     },
     Cat({{0x12}, Be32(9), {0x05, 0x00, 0x00, 0x00, 0x2A}, {0x09}, Str("s")})},
};

// named decides whether the case's name is attached. Map fields and properties get one; stream
// elements do not, as chosen by the Container table.
_emsMsgPOF* Value(const ValueCase& v, bool named) {
  _emsMsgPOF* p = _emsMsgPOF_create();
  if (named) {
    EXPECT_EQ(_emsMsgPOF_setName(p, v.name), EMS_OK);
  }
  v.set(p);
  return p;
}

// Where a typed value is carried: map fields and properties with their names, stream elements
// without; each container writes its frame in its own way.
struct Container {
  const char* what;
  int32_t type;
  bool named;
  ems_status (*put)(emsMsgRecord*, _emsMsgPOF*);
  // Wraps the concatenated values in the whole expected frame for this container type.
  Bytes (*frame)(const Bytes& values);
};

// Map and stream messages (frame types 0x05 and 0x02) carry PlainHeader and the values as section
// 0x18. Properties go into section 0x17 instead.
const Container kContainers[] = {
    {"map fields", kFrameMapMsg, true, _emsMapMsg_setField,
     [](const Bytes& v) { return FrameBytes(0x05, 0, Cat({PlainHeader(), Section32(0x18, v)})); }},
    {"stream elements", kFrameStreamMsg, false, _emsStreamMsg_addElement,
     [](const Bytes& v) { return FrameBytes(0x02, 0, Cat({PlainHeader(), Section32(0x18, v)})); }},
    // A control request (type 23, response id 0x01020304) has no header section.
    {"properties", 23, true, _emsMsg_setProperty, [](const Bytes& v) { return FrameBytes(23, 0x01020304, Section32(0x17, v)); }},
};

TEST(FrameBytes, EveryValueInEveryContainer) {
  for (const Container& c : kContainers) {
    SCOPED_TRACE(c.what);
    emsMsgRecord* raw = nullptr;
    // Only the control request gets the response id that its expected frame carries. Priority 4
    // matches the first header byte of PlainHeader.
    ASSERT_EQ(_emsMsg_createWithTypeRidPriority(&raw, c.type, c.type == 23 ? 0x01020304 : 0, 4), EMS_OK);
    MsgPtr m(raw);
    Bytes values;
    for (const auto& v : kValues) {
      // Values are added in kValues order, and the expected bytes grow in step: the name in Str
      // form when named, then the tag and value. The frame therefore checks every encoding and
      // that insertion order is kept.
      ASSERT_EQ(c.put(m.get(), Value(v, c.named)), EMS_OK) << v.name;
      values = Cat({values, c.named ? Str(v.name) : Bytes{}, v.wire});
    }
    EXPECT_EQ(Frame(m.get()), c.frame(values));
  }
}

// --- Header fields, properties and the other body types.

TEST(FrameBytes, EveryHeaderFieldOfATextMessage) {
  emsMsg m = nullptr;
  ASSERT_EQ(emsTextMsg_Create(&m), EMS_OK);
  MsgPtr owned(m);
  ASSERT_EQ(emsTextMsg_SetText(m, kLongText.c_str()), EMS_OK);
  ASSERT_EQ(emsMsg_SetPriority(m, 9), EMS_OK);
  ASSERT_EQ(emsMsg_SetDeliveryMode(m, EMS_RELIABLE), EMS_OK);
  ASSERT_EQ(emsMsg_SetExpiration(m, 1700000000000), EMS_OK);
  ASSERT_EQ(emsMsg_SetTimestamp(m, 0x0102030405060708), EMS_OK);
  ASSERT_EQ(emsMsg_SetType(m, "typ"), EMS_OK);
  ASSERT_EQ(emsMsg_SetMessageID(m, "ID:abc"), EMS_OK);
  ASSERT_EQ(emsMsg_SetCorrelationID(m, "corr"), EMS_OK);
  ASSERT_EQ(emsMsg_SetBooleanProperty(m, "JMS_EMS_DISABLE_SENDER", EMS_TRUE), EMS_OK);
  ASSERT_EQ(emsMsg_SetStringProperty(m, "JMS_EMS_MSG_TRACE", "header"), EMS_OK);
  // These fields are set on the record directly, and each shows up in the header below. For
  // example, redelivered is the third byte 0x01, producer id 70000 is 0x00011170, and delivery
  // time -1 is eight 0xFF bytes.
  m->JMSRedelivered = true;
  m->prodid = 70000;
  m->JMSDeliveryTime = -1;
  m->userSetdeliveryTime = true;
  m->encoding = strdup("UTF-8");
  _emsDestination* reply = nullptr;
  ASSERT_EQ(_emsDestination_create(&reply, EMS_QUEUE, const_cast<char*>("$TMP$.x.1"), true), EMS_OK);
  _emsMsg_setReplyTo(m, reply);
  _emsDestination_Release(reply);
  _emsDestination* dest = nullptr;
  ASSERT_EQ(_emsDestination_create(&dest, EMS_QUEUE, const_cast<char*>("q"), true), EMS_OK);
  _emsMsg_setDestination(m, dest);
  _emsDestination_Release(dest);
  // Session id 0x4000 is written as four bytes {0xC0, 0x00, 0x40, 0x00}, where session 5 took one
  // byte.
  AttachSession(m, 0x4000, /*jms20=*/false, /*protocol=*/3);

  // The reply-to length is computed like the destination's: Tok("$TMP$") 7 + Tok("x") 3 + Tok("1")
  // 3 = 13, plus 3 gives 16.
  const Bytes header = Cat({
      {0x09, 0x16, 0x01},                                     // priority 9, reliable, redelivered
      {0xC0, 0x00, 0x40, 0x00},                               // session id 0x4000
      {0x01}, Be16(6), {0x01}, Tok("q"),                      // destination: queue q
      {0xE6, 0x01, 0x8B, 0xCF, 0xE5, 0x68, 0x00},             // expiration 1700000000000
      {0x3E, 0x05, 0x00, 0x01, 0x11, 0x70},                   // producer id 70000
      {0x32}, Be64(0x0102030405060708),                       // timestamp
      {0x34, 0x01}, Be16(16), {0x03}, Tok("$TMP$"), Tok("x"), Tok("1"),  // reply-to
      {0x35}, Str("typ"),                                     // type
      {0x36}, Str("ID:abc"),                                  // message id
      {0x37}, Str("corr"),                                    // correlation id
      {0x3F, 0x02, 0x26},                                     // flags 0x02|0x04|0x20
      {0x41}, Str("UTF-8"),                                   // encoding
      {0x49, 0x06}, Be64(0xFFFFFFFFFFFFFFFFULL),              // delivery time
  });
  const Bytes props = Cat({Str("JMS_EMS_DISABLE_SENDER"), {0x01, 0x01}, Str("JMS_EMS_MSG_TRACE"), {0x09}, Str("header")});
  // The text body is the string form without the 0x09 tag: the two-byte length 0x80 0xC9, the 200
  // bytes, then the NUL.
  const Bytes body = Cat({{0x80, 0xC9}, Bytes(kLongText.begin(), kLongText.end()), {0x00}});
  // Frame type 0x03 is a text message. Its header, properties and body sections appear in that
  // order.
  EXPECT_EQ(Frame(m), FrameBytes(0x03, 0, Cat({Section16(0x16, header), Section32(0x17, props), Section32(0x18, body)})));
}

TEST(FrameBytes, BytesAndObjectBodies) {
  emsMsgRecord* raw = nullptr;
  ASSERT_EQ(_emsMsg_createWithType(&raw, kFrameBytesMsg), EMS_OK);
  MsgPtr bytes(raw);
  // With nothing written there is no body section at all, rather than an empty one.
  EXPECT_EQ(Frame(bytes.get()), FrameBytes(0x01, 0, PlainHeader()));  // no body yet
  ASSERT_EQ(_emsBytesMsg_writeBytes(bytes.get(), "abc", 3), EMS_OK);
  ASSERT_EQ(_emsBytesMsg_writeBytes(bytes.get(), "d", 1), EMS_OK);
  // Two writes join into one body: a length byte 0x04, then the four bytes.
  EXPECT_EQ(Frame(bytes.get()), FrameBytes(0x01, 0, Cat({PlainHeader(), Section32(0x18, {0x04, 'a', 'b', 'c', 'd'})})));

  ASSERT_EQ(_emsMsg_createWithType(&raw, kFrameObjectMsg), EMS_OK);
  MsgPtr object(raw);
  EXPECT_EQ(Frame(object.get()), FrameBytes(0x04, 0, PlainHeader()));
  ASSERT_EQ(_emsObjectMsg_setBytes(object.get(), "\x01\x02", 2), EMS_OK);
  EXPECT_EQ(Frame(object.get()), FrameBytes(0x04, 0, Cat({PlainHeader(), Section32(0x18, {0x02, 0x01, 0x02})})));

  ASSERT_EQ(_emsMsg_createWithType(&raw, kFrameDataMsg), EMS_OK);
  MsgPtr data(raw);
  // A message of this type gets no body section here, only the plain header under frame type 0x06.
  EXPECT_EQ(Frame(data.get()), FrameBytes(0x06, 0, PlainHeader()));
}

// --- Destinations.

TEST(FrameBytes, DestinationForms) {
  // 127 bytes is the longest single part used here; 128 is refused in the next test. Tok(p127) is
  // 129 bytes, plus 3 gives 132.
  const std::string p127(127, 'p');
  // Parts that add up to a subject of exactly 255 bytes: 3 + 2 * (124 + 2).
  const std::string two_parts = std::string(124, 'a') + "." + std::string(124, 'b');
  struct Case {
    int32_t type;
    std::string name;
    Bytes wire;
    // The reader puts a dot only after a non-empty name: leading empty parts are not read back.
    bool reads_back;
  };
  // For "a..b" the empty middle part is Tok("") and the count is 3, so the length is 3 + 2 + 3 + 3
  // = 11.
  const Case cases[] = {
      {EMS_QUEUE, "a", Cat({{0x01}, Be16(6), {0x01}, Tok("a")}), true},
      {EMS_TOPIC, "a.b", Cat({{0x02}, Be16(9), {0x02}, Tok("a"), Tok("b")}), true},
      {EMS_QUEUE, "a..b", Cat({{0x01}, Be16(11), {0x03}, Tok("a"), Tok(""), Tok("b")}), true},
      {EMS_QUEUE, ".a", Cat({{0x01}, Be16(8), {0x02}, Tok(""), Tok("a")}), false},
      {EMS_QUEUE, "a.", Cat({{0x01}, Be16(8), {0x02}, Tok("a"), Tok("")}), true},
      {EMS_TOPIC, ".", Cat({{0x02}, Be16(7), {0x02}, Tok(""), Tok("")}), false},
      {EMS_QUEUE, p127, Cat({{0x01}, Be16(132), {0x01}, Tok(p127)}), true},
      {EMS_TOPIC, two_parts, Cat({{0x02}, Be16(255), {0x02}, Tok(std::string(124, 'a')), Tok(std::string(124, 'b'))}),
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    emsMsg m = nullptr;
    ASSERT_EQ(emsMsg_Create(&m), EMS_OK);
    MsgPtr owned(m);
    _emsDestination* d = nullptr;
    ASSERT_EQ(_emsDestination_create(&d, c.type, const_cast<char*>(c.name.c_str()), true), EMS_OK);
    _emsMsg_setDestination(m, d);
    _emsDestination_Release(d);
    // The destination takes the place of PlainHeader's zero byte for no destination, between the
    // session byte and the zero expiration.
    const Bytes header = Section16(0x16, Cat({{0x04, 0x02, 0x00, 0x00}, c.wire, {0x00}, {0x3F, 0x02, 0x40}, {0x49, 0x06},
                                              Be64(0), {0x40, 0x05, 0x00, 0x00, 0x00, 0x00}}));
    // Frame type 0x06, the type that emsMsg_Create gives in these tests.
    EXPECT_EQ(Frame(m), FrameBytes(0x06, 0, header));
    if (!c.reads_back) continue;
    // Read back and written again, the destination keeps its bytes.
    auto back = Read(Frame(m));
    ASSERT_TRUE(back);
    ASSERT_NE(back->JMSDestination, nullptr);
    EXPECT_EQ(std::string(back->JMSDestination->address), c.name);
    // The stream starts at 8 bytes. Writing the read-back destination alone must reproduce exactly
    // its bytes from inside the frame.
    _emsStream* s = _emsStream_create(8);
    ASSERT_EQ(_emsStream_writeDestination(s, back->JMSDestination), EMS_OK);
    EXPECT_EQ(Bytes(s->buffer->data, s->buffer->data + s->pos), c.wire);
    _emsStream_destroy(s);
  }
}

TEST(FrameBytes, OverlongDestinationsAreRefusedWhereverTheyAppear) {
  // Each name breaks a limit: a 128-byte part; parts of 127 + 128 token bytes plus 3 = 258, above
  // the 255 of two_parts; and a 128-byte second part.
  const std::string names[] = {std::string(128, 'n'), std::string(125, 'a') + "." + std::string(126, 'b'),
                               "x." + std::string(128, 'y')};
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    _emsDestination* d = nullptr;
    // Creating the destination succeeds; it is refused only when written.
    ASSERT_EQ(_emsDestination_create(&d, EMS_TOPIC, const_cast<char*>(name.c_str()), true), EMS_OK);
    _emsStream* s = _emsStream_create(8);
    EXPECT_EQ(_emsStream_writeDestination(s, d), EMS_INVALID_DESTINATION);
    _emsStream_destroy(s);
    // Both header slots that hold a destination must refuse it, and the failed encode must hand
    // back no buffer.
    for (bool as_reply_to : {false, true}) {
      emsMsg m = nullptr;
      ASSERT_EQ(emsMsg_Create(&m), EMS_OK);
      MsgPtr owned(m);
      if (as_reply_to) {
        _emsMsg_setReplyTo(m, d);
      } else {
        _emsMsg_setDestination(m, d);
      }
      uint8_t* bytes = nullptr;
      int32_t size = 0;
      EXPECT_EQ(_emsMsg_getAsBytes(m, &bytes, &size), EMS_INVALID_DESTINATION);
      EXPECT_EQ(bytes, nullptr);
    }
    _emsDestination_Release(d);
  }
}

// --- The link's way of writing: one frame stream reused for every frame.

TEST(FrameBytes, ReusedStreamWritesTheSameBytes) {
  emsMsgRecord* raw = nullptr;
  ASSERT_EQ(_emsMsg_createWithType(&raw, kFrameMapMsg), EMS_OK);
  MsgPtr big(raw);
  for (const auto& v : kValues) ASSERT_EQ(_emsMapMsg_setField(big.get(), Value(v, true)), EMS_OK);
  auto small = StateDeterminationMap();
  const Bytes big_frame = Frame(big.get());
  const Bytes small_frame = Frame(small.get());

  // A stream that starts too small grows; one that held a larger frame leaves no trace of it.
  _emsStream* s = _emsStream_create(1);
  // Ending small frames after big ones shows that a shorter frame carries no leftover bytes. pos,
  // not the buffer's size, marks where the frame ends.
  for (emsMsgRecord* m : {small.get(), big.get(), small.get(), small.get(), big.get()}) {
    ASSERT_EQ(_emsMsg_write(m, s, nullptr), EMS_OK);
    EXPECT_EQ(Bytes(s->buffer->data, s->buffer->data + s->pos), m == small.get() ? small_frame : big_frame);
  }
  _emsStream_destroy(s);
}

// --- Compressed bodies: the block holds the plain form, compressed with zlib.

TEST(FrameBytes, CompressedMapBodyHoldsThePlainForm) {
  emsMsg m = nullptr;
  ASSERT_EQ(emsMapMsg_Create(&m), EMS_OK);
  MsgPtr owned(m);
  Bytes plain;
  // Twenty fields give a plain form of 10 × 31 + 10 × 32 = 630 bytes: above 127 and below 0x4000,
  // so its length takes two bytes.
  for (int i = 0; i < 20; ++i) {
    const std::string name = "field" + std::to_string(i);
    ASSERT_EQ(emsMapMsg_SetString(m, name.c_str(), "the same value again"), EMS_OK);
    plain = Cat({plain, Str(name), {0x09}, Str("the same value again")});
  }
  ASSERT_EQ(emsMsg_SetBooleanProperty(m, "JMS_EMS_COMPRESS", EMS_TRUE), EMS_OK);
  // With jms20 false the header below has flags 0x00 and no delivery count field. The session byte
  // is 0x01.
  AttachSession(m, 1, /*jms20=*/false, /*protocol=*/3);
  const Bytes frame = Frame(m);

  const Bytes header = Section16(0x16, Cat({{0x04, 0x02, 0x00, 0x01, 0x00, 0x00}, {0x3D, 0x01}, {0x3F, 0x02, 0x00},
                                            {0x49, 0x06}, Be64(0)}));
  const Bytes props = Section32(0x17, Cat({Str("JMS_EMS_COMPRESS"), {0x01, 0x01}}));
  // Everything after the length prefix up to the body section's id. Its 4-byte length is read
  // separately, because it depends on the compressed size.
  const Bytes start = Cat({{0x99, 0x55, 0xEE, 0xAA, 0x05}, Be32(0), header, props, {0x18}});
  // Guarantees that the reads at at through at + 3 and the block's first four bytes lie inside the
  // frame.
  ASSERT_GT(frame.size(), 4 + start.size() + 4 + 4);
  EXPECT_EQ(Bytes(frame.begin(), frame.begin() + 4), Be32(static_cast<uint32_t>(frame.size())));
  ASSERT_EQ(Bytes(frame.begin() + 4, frame.begin() + 4 + static_cast<long>(start.size())), start);
  const size_t at = 4 + start.size();
  // The section length, put together high byte first, must reach exactly to the frame's end, so
  // the compressed block is the last thing in the frame.
  const uint32_t section = (uint32_t{frame[at]} << 24) | (frame[at + 1] << 16) | (frame[at + 2] << 8) | frame[at + 3];
  ASSERT_EQ(at + 4 + section, frame.size());
  // var-long P (two bytes: the plain form is above 127 and below 0x4000), var-long C of the same
  // width, then C bytes of zlib data.
  ASSERT_GT(plain.size(), 127u);
  const uint8_t* block = frame.data() + at + 4;
  EXPECT_EQ(Bytes(block, block + 2), Be16(static_cast<uint16_t>(0x8000 | plain.size())));
  // A top-two-bits value of 0x80 marks the two-byte form, and the remaining 14 bits hold C.
  ASSERT_EQ(block[2] & 0xC0, 0x80);
  const uint32_t c = ((block[2] & 0x3Fu) << 8) | block[3];
  // The block is two length bytes for P, two for C, then C bytes, so section = 4 + C.
  ASSERT_EQ(4 + c, section);
  // The room beyond the plain size means an inflation longer than expected still returns Z_OK and
  // then fails the comparison, rather than stopping at the buffer's end.
  Bytes inflated(plain.size() + 16);
  uLongf out_len = inflated.size();
  ASSERT_EQ(uncompress(inflated.data(), &out_len, block + 4, c), Z_OK);
  inflated.resize(out_len);
  EXPECT_EQ(inflated, plain);
}

}  // namespace
}  // namespace ems::testing
