// Frames that lie: every length taken from received bytes is checked before it is used, and a bad
// frame gives a status, never a read past the buffer (the sanitizer builds check the latter).
#include <gtest/gtest.h>

#include <string>

#include "msg/msg.h"
#include "msg_test_util.h"
#include "wire/byte_order.h"
#include "wire/limits.h"

namespace ems::testing {
namespace {

// A frame with the given type and sections; the length field is filled in.
Bytes MakeFrame(uint8_t type, const Bytes& sections) {
  Bytes f = {0, 0, 0, 0, 0x99, 0x55, 0xEE, 0xAA, type, 0, 0, 0, 0};
  f.insert(f.end(), sections.begin(), sections.end());
  _ems_set_int(f.data(), static_cast<uint32_t>(f.size()));
  return f;
}

const Bytes kMinimalHeader = {0x16, 0x00, 0x06, 0x04, 0x02, 0x00, 0x00, 0x00, 0x00};

Bytes WithBody(uint8_t type, const Bytes& body) {
  Bytes s = kMinimalHeader;
  s.push_back(0x18);
  uint8_t len[4];
  _ems_set_int(len, static_cast<uint32_t>(body.size()));
  s.insert(s.end(), len, len + 4);
  s.insert(s.end(), body.begin(), body.end());
  return MakeFrame(type, s);
}

TEST(HostileFrames, FrameLengthMustMatchTheBuffer) {
  Bytes f = MakeFrame(6, kMinimalHeader);
  // The announced length exceeds the bytes given.
  Read(Bytes(f.begin(), f.end() - 1), EMS_EXCEPTION);
  // 8 or less is no message.
  Bytes ping = {0, 0, 0, 8, 0x99, 0x55, 0xEE, 0xAA, 0x06};
  Read(ping, EMS_EXCEPTION);
  Bytes negative = f;
  negative[0] = 0x80;
  Read(negative, EMS_EXCEPTION);
  Bytes magic = f;
  magic[7] = 0xAB;
  Read(magic, EMS_EXCEPTION);
  Read(Bytes{0, 0, 0}, EMS_EXCEPTION);
  emsMsg m = nullptr;
  EXPECT_EQ(emsMsg_CreateFromBytes(&m, nullptr, 20), EMS_EXCEPTION);
  EXPECT_EQ(emsMsg_CreateFromBytes(&m, f.data(), -1), EMS_EXCEPTION);
  // Bytes after the announced frame are not part of it.
  Bytes trailing = f;
  trailing.push_back(0x18);
  EXPECT_TRUE(Read(trailing));
}

TEST(HostileFrames, ShortControlFrameIsRead) {
  // A frame that ends after its type byte carries no response id.
  Bytes flow = {0, 0, 0, 9, 0x99, 0x55, 0xEE, 0xAA, 0x1F};
  auto m = Read(flow);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->type, 31);
}

TEST(HostileFrames, HeaderSectionLies) {
  struct Case {
    const char* what;
    Bytes sections;
  };
  const Case cases[] = {
      {"length past the frame", {0x16, 0x00, 0x40, 0x04, 0x02, 0x00}},
      {"fields past the section", {0x16, 0x00, 0x02, 0x04, 0x02, 0x00, 0x00, 0x00, 0x00}},
      {"fields short of the section", {0x16, 0x00, 0x07, 0x04, 0x02, 0x00, 0x00, 0x00, 0x00, 0x36}},
      {"string past the section", {0x16, 0x00, 0x08, 0x04, 0x02, 0x00, 0x00, 0x00, 0x00, 0x36, 0x7F}},
      {"destination past the section", {0x16, 0x00, 0x06, 0x04, 0x02, 0x00, 0x00, 0x01, 0x00, 0x20}},
      {"bad destination kind", {0x16, 0x00, 0x06, 0x04, 0x02, 0x00, 0x00, 0x07, 0x00}},
      {"unknown section length past the frame", {0x63, 0x7F, 0x00}},
      {"negative unknown section length", {0x63, 0xE8, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Read(MakeFrame(6, c.sections), EMS_EXCEPTION);
  }
}

TEST(HostileFrames, PropertySectionLiesOnAccess) {
  struct Case {
    const char* what;
    Bytes props;
    ems_status st;
  };
  const Case cases[] = {
      {"length past the frame", {0x17, 0x00, 0x00, 0x10, 0x00, 0x02, 0x61, 0x00, 0x00}, EMS_EXCEPTION},
      {"value past the section", {0x17, 0x00, 0x00, 0x00, 0x04, 0x02, 0x61, 0x00, 0x05}, EMS_EXCEPTION},
      {"name without NUL", {0x17, 0x00, 0x00, 0x00, 0x04, 0x03, 0x61, 0x62, 0x00}, EMS_EXCEPTION},
      {"array longer than the data", {0x17, 0x00, 0x00, 0x00, 0x06, 0x02, 0x61, 0x00, 0x0D, 0xDF, 0xFF}, EMS_EXCEPTION},
      {"tag beyond 18", {0x17, 0x00, 0x00, 0x00, 0x04, 0x02, 0x61, 0x00, 0x13}, EMS_EXCEPTION},
      {"absent name", {0x17, 0x00, 0x00, 0x00, 0x02, 0xF0, 0x00}, EMS_EXCEPTION},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes sections = kMinimalHeader;
    sections.insert(sections.end(), c.props.begin(), c.props.end());
    auto m = Read(MakeFrame(6, sections));
    ASSERT_TRUE(m);
    ems_int v;
    EXPECT_EQ(emsMsg_GetIntProperty(m.get(), "a", &v), c.st);
  }
}

TEST(HostileFrames, NegativePropertyLengthFailsTheRead) {
  Bytes sections = kMinimalHeader;
  for (uint8_t b : {0x17, 0xFF, 0xFF, 0xFF, 0xF0, 0x02, 0x61, 0x00, 0x00}) sections.push_back(b);
  Read(MakeFrame(6, sections), EMS_EXCEPTION);
}

TEST(HostileFrames, BodyLies) {
  struct Case {
    const char* what;
    uint8_t type;
    Bytes body;
  };
  const Case cases[] = {
      {"text string longer than the body", 3, {0x09, 0x41, 0x00}},
      {"text without NUL", 3, {0x03, 0x41, 0x42}},
      {"text body with a spare byte", 3, {0x02, 0x41, 0x00, 0x00}},
      {"bytes count past the body", 1, {0x20, 0x01}},
      {"bytes count past 4 GiB", 1, {0xE5, 0x01, 0x00, 0x00, 0x00, 0x01, 0xAA}},
      {"bytes count negative", 1, {0xE8, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE}},
      {"object bytes past the body", 4, {0x05, 0x01}},
      {"stream element cut", 2, {0x05, 0x00, 0x00}},
      {"map value cut", 5, {0x02, 0x61, 0x00, 0x06, 0x00}},
      {"nested map longer than its container", 5, {0x02, 0x61, 0x00, 0x0B, 0x00, 0x00, 0x10, 0x00}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto m = Read(WithBody(c.type, c.body));
    ASSERT_TRUE(m);
    EXPECT_EQ(_emsMsg_liftBody(m.get()), EMS_EXCEPTION);
  }
  // A body length past the frame is cut to the bytes present and then fails as corrupt.
  Bytes cut = WithBody(3, {0x03, 0x4F, 0x4B, 0x00});
  cut[cut.size() - 5] = 0x40;
  auto m = Read(cut);
  ASSERT_TRUE(m);
  EXPECT_EQ(_emsMsg_liftBody(m.get()), EMS_EXCEPTION);
}

TEST(HostileFrames, NestingIsBounded) {
  // Maps nested deeper than the limit: each level is the field "n" holding the next map.
  Bytes body;
  for (int level = 0; level < kEmsMaxNestingDepth + 8; ++level) {
    Bytes outer = {0x02, 0x6E, 0x00, 0x0B, 0, 0, 0, 0};
    _ems_set_int(outer.data() + 4, static_cast<uint32_t>(body.size()));
    outer.insert(outer.end(), body.begin(), body.end());
    body.swap(outer);
  }
  auto deep = Read(WithBody(5, body));
  ASSERT_TRUE(deep);
  EXPECT_EQ(_emsMsg_liftBody(deep.get()), EMS_EXCEPTION);

  // Within the limit it reads.
  Bytes shallow;
  for (int level = 0; level < 5; ++level) {
    Bytes outer = {0x02, 0x6E, 0x00, 0x0B, 0, 0, 0, 0};
    _ems_set_int(outer.data() + 4, static_cast<uint32_t>(shallow.size()));
    outer.insert(outer.end(), shallow.begin(), shallow.end());
    shallow.swap(outer);
  }
  auto ok = Read(WithBody(5, shallow));
  EXPECT_EQ(_emsMsg_liftBody(ok.get()), EMS_OK);
}

TEST(HostileFrames, CompressedBodyWithHugeUncompressedSize) {
  Bytes sections = {0x16, 0x00, 0x08, 0x04, 0x02, 0x00, 0x00, 0x00, 0x00, 0x3D, 0x01};
  Bytes body = {0xE4, 0x7F, 0xFF, 0xFF, 0xFF, 0x02, 0x78, 0x9C};  // P = 2^31-1, C = 2
  sections.push_back(0x18);
  uint8_t len[4];
  _ems_set_int(len, static_cast<uint32_t>(body.size()));
  sections.insert(sections.end(), len, len + 4);
  sections.insert(sections.end(), body.begin(), body.end());
  auto m = Read(MakeFrame(3, sections));
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->compressed);
  const char* text;
  EXPECT_EQ(emsTextMsg_GetText(m.get(), &text), EMS_CORRUPT_MSG);
}

TEST(HostileFrames, ManyFieldsStayLinearInCost) {
  // 60,000 fields of distinct names: the map must not degrade to quadratic work.
  Bytes body;
  for (int i = 0; i < 60000; ++i) {
    std::string name = std::to_string(i);
    body.push_back(static_cast<uint8_t>(name.size() + 1));
    body.insert(body.end(), name.begin(), name.end());
    body.push_back(0);
    body.push_back(0x00);  // null value
  }
  auto m = Read(WithBody(5, body));
  ASSERT_EQ(_emsMsg_liftBody(m.get()), EMS_OK);
  EXPECT_EQ(m->mapFields->size(), 60000u);
  emsMsgField f;
  EXPECT_EQ(emsMapMsg_GetField(m.get(), "59999", &f), EMS_OK);
}

TEST(HostileFrames, WireReferencesDoNotOutliveTheFrameBytes) {
  // The reader keeps copies: the caller's frame buffer may go away right after the read.
  auto frame = std::make_unique<Bytes>(WithBody(5, {0x02, 0x61, 0x00, 0x09, 0x02, 0x78, 0x00}));
  auto m = Read(*frame);
  frame.reset();
  const char* x = nullptr;
  ASSERT_EQ(emsMapMsg_GetString(m.get(), "a", &x), EMS_OK);
  EXPECT_STREQ(x, "x");
}

}  // namespace
}  // namespace ems::testing
