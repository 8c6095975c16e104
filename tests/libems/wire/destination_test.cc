// Destinations: creation through the API, and their wire form.
#include <gtest/gtest.h>

#include <string>

#include "dest/destination.h"
#include "ems/destination.h"
#include "msg_test_util.h"

namespace ems::testing {
namespace {

TEST(Destination, CreateDestroyAndType) {
  emsDestination q = 0;
  ASSERT_EQ(emsDestination_Create(&q, EMS_QUEUE, "vt.raw.statedetermination.01"), EMS_OK);
  // In these tests a handle is a plain integer, and a freshly created one is above 1000.
  EXPECT_GT(q, 1000u);
  emsDestinationType type = EMS_UNKNOWN;
  ASSERT_EQ(emsDestination_GetType(q, &type), EMS_OK);
  EXPECT_EQ(type, EMS_QUEUE);
  // A null out pointer gives EMS_INVALID_DESTINATION, not EMS_INVALID_ARG. A second Destroy, or
  // any use after Destroy, gives the same code.
  EXPECT_EQ(emsDestination_GetType(q, nullptr), EMS_INVALID_DESTINATION);
  ASSERT_EQ(emsDestination_Destroy(q), EMS_OK);
  EXPECT_EQ(emsDestination_Destroy(q), EMS_INVALID_DESTINATION);
  EXPECT_EQ(emsDestination_GetType(q, &type), EMS_INVALID_DESTINATION);
}

TEST(Destination, CreateRefusesBadArguments) {
  emsDestination d = 0;
  // Type 3 and an empty or null name are EMS_INVALID_ARG, while a null out pointer is
  // EMS_INVALID_DESTINATION.
  EXPECT_EQ(emsDestination_Create(&d, static_cast<emsDestinationType>(3), "x"), EMS_INVALID_ARG);
  EXPECT_EQ(emsDestination_Create(&d, EMS_TOPIC, ""), EMS_INVALID_ARG);
  EXPECT_EQ(emsDestination_Create(&d, EMS_TOPIC, nullptr), EMS_INVALID_ARG);
  EXPECT_EQ(emsDestination_Create(nullptr, EMS_TOPIC, "x"), EMS_INVALID_DESTINATION);
}

TEST(Destination, MessageKeepsItAliveAfterDestroy) {
  emsDestination t = 0;
  ASSERT_EQ(emsDestination_Create(&t, EMS_TOPIC, "NL.ZT.IT.SOLVARA.STATEDETERMINATION.INBOUND.T.01"), EMS_OK);
  emsMsg m = nullptr;
  ASSERT_EQ(emsMsg_Create(&m), EMS_OK);
  MsgPtr owned(m);
  ASSERT_EQ(emsMsg_SetReplyTo(m, t), EMS_OK);
  // The message holds its own reference, so the reply-to name stays readable after the handle is
  // destroyed, while the dead handle itself can no longer be set.
  ASSERT_EQ(emsDestination_Destroy(t), EMS_OK);
  emsDestinationType type;
  const char* name = nullptr;
  ASSERT_EQ(emsMsg_GetReplyToName(m, &type, &name), EMS_OK);
  EXPECT_EQ(type, EMS_TOPIC);
  EXPECT_STREQ(name, "NL.ZT.IT.SOLVARA.STATEDETERMINATION.INBOUND.T.01");
  EXPECT_EQ(emsMsg_SetReplyTo(m, t), EMS_INVALID_DESTINATION);
}

// Builds an internal destination, writes it to a fresh stream, and returns the bytes, with the
// write status passed out through st.
Bytes Wire(int32_t type, const char* name, ems_status* st) {
  _emsDestination* d = nullptr;
  EXPECT_EQ(_emsDestination_create(&d, type, const_cast<char*>(name), true), EMS_OK);
  _emsStream* s = _emsStream_create(16);
  *st = _emsStream_writeDestination(s, d);
  Bytes out(s->buffer->data, s->buffer->data + s->pos);
  _emsStream_destroy(s);
  _emsDestination_Release(d);
  return out;
}

TEST(DestinationWire, Golden) {
  ems_status st;
  // Layout: a type byte (1 queue, 2 topic), then a big-endian 2-byte length that counts itself,
  // then a token count and one token per dot-separated part. For "a.b" that is 2 + 1 + 3 + 3 = 9.
  EXPECT_EQ(Wire(EMS_QUEUE, "a.b", &st), (Bytes{0x01, 0x00, 0x09, 0x02, 0x03, 0x61, 0x00, 0x03, 0x62, 0x00}));
  EXPECT_EQ(st, EMS_OK);
  EXPECT_EQ(Wire(EMS_TOPIC, "q", &st), (Bytes{0x02, 0x00, 0x06, 0x01, 0x03, 0x71, 0x00}));
  // An empty part is a token of its own.
  EXPECT_EQ(Wire(EMS_QUEUE, "a..b", &st),
            (Bytes{0x01, 0x00, 0x0B, 0x03, 0x03, 0x61, 0x00, 0x02, 0x00, 0x03, 0x62, 0x00}));
  _emsStream* s = _emsStream_create(4);
  ASSERT_EQ(_emsStream_writeDestination(s, nullptr), EMS_OK);
  // A null destination is a single 0 byte.
  EXPECT_EQ(s->pos, 1u);
  EXPECT_EQ(s->buffer->data[0], 0);
  _emsStream_destroy(s);
}

TEST(DestinationWire, Limits) {
  ems_status st;
  Wire(EMS_QUEUE, std::string(127, 'p').c_str(), &st);
  EXPECT_EQ(st, EMS_OK);
  // 127 characters fit in one part, and 128 exceed the token limit.
  Wire(EMS_QUEUE, std::string(128, 'p').c_str(), &st);
  EXPECT_EQ(st, EMS_INVALID_DESTINATION);
  // 3 + 2 + 100 + 2 + 100 + 2 + 47 = 256: one byte over.
  std::string over = std::string(100, 'a') + "." + std::string(100, 'b') + "." + std::string(47, 'c');
  Wire(EMS_TOPIC, over.c_str(), &st);
  EXPECT_EQ(st, EMS_INVALID_DESTINATION);
  over.pop_back();
  Bytes ok = Wire(EMS_TOPIC, over.c_str(), &st);
  EXPECT_EQ(st, EMS_OK);
  // After pop_back the length field holds 255, and with the type byte in front the whole form is
  // 256 bytes.
  EXPECT_EQ(ok.size(), 256u);
}

TEST(DestinationWire, MessageWithOverlongNameIsNotWritten) {
  emsMsg m = nullptr;
  ASSERT_EQ(emsMsg_Create(&m), EMS_OK);
  MsgPtr owned(m);
  _emsDestination* d = nullptr;
  ASSERT_EQ(_emsDestination_create(&d, EMS_QUEUE, const_cast<char*>(std::string(128, 'n').c_str()), true), EMS_OK);
  _emsMsg_setDestination(m, d);
  _emsDestination_Release(d);
  uint8_t* bytes = nullptr;
  int32_t size = 0;
  // Building the message fails with the destination's own status instead of producing bytes.
  EXPECT_EQ(_emsMsg_getAsBytes(m, &bytes, &size), EMS_INVALID_DESTINATION);
}

TEST(DestinationWire, ReadBack) {
  struct Case {
    Bytes wire;
    ems_status st;
    const char* name;  // null: no destination
  };
  const Case cases[] = {
      {{0x01, 0x00, 0x09, 0x02, 0x03, 0x61, 0x00, 0x03, 0x62, 0x00}, EMS_OK, "a.b"},
      {{0x00}, EMS_OK, nullptr},
      {{0x02, 0x00, 0x00}, EMS_OK, nullptr},
      {{0x03, 0x00, 0x00}, EMS_EXCEPTION, nullptr},
      // Total length past the data.
      {{0x01, 0x00, 0x20, 0x01, 0x03, 0x61, 0x00}, EMS_EOF, nullptr},
      // A token that runs past the subject's own length.
      {{0x01, 0x00, 0x06, 0x01, 0x05, 0x61, 0x62, 0x63, 0x00}, EMS_EXCEPTION, nullptr},
      // A token without its NUL.
      {{0x01, 0x00, 0x06, 0x01, 0x03, 0x61, 0x62}, EMS_EXCEPTION, nullptr},
      // Count says two tokens, only one fits.
      {{0x01, 0x00, 0x06, 0x02, 0x03, 0x61, 0x00}, EMS_EXCEPTION, nullptr},
  };
  for (const auto& c : cases) {
    _emsStream* s = _emsStream_createParser(c.wire.data(), static_cast<uint32_t>(c.wire.size()));
    _emsDestination* d = nullptr;
    // true accepts a destination without a name. With false, as at the end of this test, the same
    // bytes are EMS_INVALID_ARG.
    EXPECT_EQ(_emsStream_readDestination(s, true, &d), c.st);
    if (c.name == nullptr) {
      EXPECT_EQ(d, nullptr);
    } else {
      ASSERT_NE(d, nullptr);
      EXPECT_STREQ(d->address, c.name);
      EXPECT_EQ(d->destType, EMS_QUEUE);
      // On success the whole form is consumed.
      EXPECT_EQ(s->pos, c.wire.size());
    }
    _emsDestination_Release(d);
    _emsStream_destroy(s);
  }
  // A nameless destination where one is required.
  Bytes nameless{0x02, 0x00, 0x00};
  _emsStream* s = _emsStream_createParser(nameless.data(), 3);
  _emsDestination* d = nullptr;
  EXPECT_EQ(_emsStream_readDestination(s, false, &d), EMS_INVALID_ARG);
  _emsStream_destroy(s);
}

TEST(TempDestination, RefCountAndRegistration) {
  emsDestination handle = 0;
  // Creates a temporary queue tied to session id 77, reachable through the returned handle.
  ASSERT_EQ(_emsTempDestination_create(&handle, nullptr, 77, EMS_QUEUE, "$TMP$.uid.1"), EMS_OK);
  _emsDestination* d = nullptr;
  // This lookup hands out a pointer that is released again further down.
  ASSERT_EQ(GetObject(handle, kObjDestination, &d, false, false), EMS_OK);
  EXPECT_TRUE(d->isTemporary);
  EXPECT_EQ(d->sessid, 77);
  ASSERT_EQ(_emsTempDestination_addRefCount(d), EMS_OK);
  ASSERT_EQ(_emsTempDestination_addRefCount(d), EMS_OK);
  ASSERT_EQ(_emsTempDestination_SubtractRefCount(d), EMS_OK);
  // Counting from 0, two adds and one subtract leave 1, and the public getter agrees.
  EXPECT_EQ(d->refcount, 1);
  EXPECT_EQ(_emsTempDestination_addRefCount(nullptr), EMS_INVALID_ARG);
  _emsDestination_Release(d);
  ems_short refs = 0;
  ASSERT_EQ(emsTempDestination_getRefCount(handle, &refs), EMS_OK);
  EXPECT_EQ(refs, 1);
  ems_long sessid = 0;
  ASSERT_EQ(emsTempDestination_getSessionID(handle, &sessid), EMS_OK);
  EXPECT_EQ(sessid, 77);
  emsDestinationType type;
  ASSERT_EQ(emsTempDestination_GetType(handle, &type), EMS_OK);
  EXPECT_EQ(type, EMS_QUEUE);
  char name[8];
  ASSERT_EQ(emsTempDestination_GetName(handle, name, sizeof name), EMS_OK);
  // The name is cut to fit the buffer with its NUL: 8 bytes hold 7 characters.
  EXPECT_STREQ(name, "$TMP$.u");
  EXPECT_EQ(emsTempDestination_GetName(handle, name, 0), EMS_INVALID_ARG);
  EXPECT_EQ(emsTempDestination_GetType(handle, nullptr), EMS_INVALID_ARG);
  // A plain destination is no temporary one.
  emsDestination plain = 0;
  ASSERT_EQ(emsDestination_Create(&plain, EMS_TOPIC, "t"), EMS_OK);
  // A plain destination is refused by the temporary-destination calls.
  EXPECT_EQ(emsTempDestination_GetType(plain, &type), EMS_INVALID_DESTINATION);
  EXPECT_EQ(emsDestination_Destroy(plain), EMS_OK);
  EXPECT_EQ(emsDestination_Destroy(handle), EMS_OK);
  EXPECT_EQ(emsTempDestination_GetType(handle, &type), EMS_INVALID_DESTINATION);
  emsDestination out;
  EXPECT_EQ(_emsTempDestination_create(nullptr, nullptr, 1, EMS_QUEUE, "x"), EMS_INVALID_DESTINATION);
  // Type 5 is EMS_INVALID_ARG, while a null out pointer is EMS_INVALID_DESTINATION.
  EXPECT_EQ(_emsTempDestination_create(&out, nullptr, 1, 5, "x"), EMS_INVALID_ARG);
}

}  // namespace
}  // namespace ems::testing
