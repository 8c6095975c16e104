// Golden vectors of the wire's primitive forms: these pin the byte format independently of any
// round trip through our own decoder.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "wire/buf.h"
#include "wire/compress.h"
#include "wire/stream.h"

namespace ems {
namespace {

using Bytes = std::vector<uint8_t>;

// Copies only the bytes written so far, from the buffer start up to the stream position, so the
// spare capacity of the buffer never takes part in a comparison.
Bytes Written(_emsStream* s) { return Bytes(s->buffer->data, s->buffer->data + s->pos); }

struct StreamDeleter {
  void operator()(_emsStream* s) const { _emsStream_destroy(s); }
};
using StreamPtr = std::unique_ptr<_emsStream, StreamDeleter>;

StreamPtr Writer() { return StreamPtr(_emsStream_create(16)); }
// A parser stream over its own copy of the bytes, so a temporary byte list may be passed.
struct OwnedReader {
  // bytes is declared before s, so the copy exists before the parser is created over its data and
  // outlives it, since members are destroyed in reverse order.
  explicit OwnedReader(Bytes b) : bytes(std::move(b)), s(_emsStream_createParser(bytes.data(), static_cast<uint32_t>(bytes.size()))) {}
  _emsStream* get() const { return s.get(); }
  _emsStream* operator->() const { return s.get(); }
  Bytes bytes;
  StreamPtr s;
};
// A temporary OwnedReader lives until the end of the full expression, so Reader({...}).get() can
// be passed straight into one call.
OwnedReader Reader(Bytes b) { return OwnedReader(std::move(b)); }

struct VarLongCase {
  int64_t value;
  Bytes wire;
};

// The cases show the widths the encoder picks: 0 to 127 take one byte, up to 0x3FFF two, up to
// 0x1FFFFFFF four, and larger or negative values a lead byte with up to eight more, except -1,
// which has a one-byte form.
TEST(VarLong, EncodesTheSpecifiedForms) {
  const std::vector<VarLongCase> cases = {
      {0, {0x00}},
      {127, {0x7F}},
      {128, {0x80, 0x80}},
      {0x3FFF, {0xBF, 0xFF}},
      {0x4000, {0xC0, 0x00, 0x40, 0x00}},
      {0x1FFFFFFF, {0xDF, 0xFF, 0xFF, 0xFF}},
      {0x20000000, {0xE4, 0x20, 0x00, 0x00, 0x00}},
      {-1, {0xF0}},
      {-2, {0xE8, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE}},
      {0x123456789AL, {0xE5, 0x12, 0x34, 0x56, 0x78, 0x9A}},
  };
  for (const auto& c : cases) {
    auto s = Writer();
    ASSERT_EQ(_emsStream_writeVarLong(s.get(), c.value), EMS_OK);
    EXPECT_EQ(Written(s.get()), c.wire) << c.value;
    EXPECT_EQ(_ems_GetVarLongSize(c.value), static_cast<int>(c.wire.size())) << c.value;
    auto r = Reader(c.wire);
    // Seeded with 7 so that a decoder which returns OK without storing the value fails the check
    // even for the value 0.
    int64_t back = 7;
    ASSERT_EQ(_emsStream_readVarLong(r.get(), &back), EMS_OK);
    EXPECT_EQ(back, c.value);
    // The decoder must consume exactly the bytes of the form, no more and no less.
    EXPECT_EQ(_emsStream_remaining(r.get()), 0u);
  }
}

TEST(VarLong, DecodesEdgeBytes) {
  int64_t v = 7;
  EXPECT_EQ(_emsStream_readVarLong(Reader({0xE0}).get(), &v), EMS_OK);
  EXPECT_EQ(v, 0);
  // Here enough bytes follow, yet the form is refused with EMS_EXCEPTION, which sets it apart from
  // the truncated forms below that give EMS_EOF.
  EXPECT_EQ(_emsStream_readVarLong(Reader({0xE9, 1, 2, 3, 4, 5, 6, 7, 8, 9}).get(), &v), EMS_EXCEPTION);
  // Forms that run past the data.
  EXPECT_EQ(_emsStream_readVarLong(Reader({0x80}).get(), &v), EMS_EOF);
  EXPECT_EQ(_emsStream_readVarLong(Reader({0xC0, 0, 0}).get(), &v), EMS_EOF);
  EXPECT_EQ(_emsStream_readVarLong(Reader({0xE4, 0, 0, 0}).get(), &v), EMS_EOF);
}

TEST(VarLong, BufferDecoderHonoursTheAvailableCount) {
  _emsBuf* buf = _emsBuf_Create(32);
  const uint8_t four[] = {0xC0, 0x00, 0x40, 0x00};
  std::memcpy(buf->data, four, 4);
  uint32_t cursor = 0;
  int64_t v;
  // With only 3 bytes available, the four-byte form of 0x4000 is EMS_EOF and the cursor stays at
  // 0. With 4 available, it decodes and the cursor moves to 4.
  EXPECT_EQ(_emsBuf_DecodeVarLongEx(buf, &cursor, -1, 3, &v), EMS_EOF);
  EXPECT_EQ(cursor, 0u);
  EXPECT_EQ(_emsBuf_DecodeVarLongEx(buf, &cursor, -1, 4, &v), EMS_OK);
  EXPECT_EQ(v, 0x4000);
  EXPECT_EQ(cursor, 4u);
  _emsBuf_Release(buf);
}

// The value is padded to at least min_len bytes: 300 in four, 0 in five and 5 in two, while
// min_len 1 keeps the normal one-byte form.
TEST(ForcedVarLong, KeepsTheMinimumWidth) {
  struct Case {
    int64_t value;
    int min_len;
    Bytes wire;
  };
  const std::vector<Case> cases = {
      {300, 4, {0xC0, 0x00, 0x01, 0x2C}},
      {0, 5, {0xE4, 0x00, 0x00, 0x00, 0x00}},
      {-1, 1, {0xF0}},
      {5, 1, {0x05}},
      {5, 2, {0x80, 0x05}},
      // A value that needs more than the minimum gets the wider form, never a cut one.
      {0x20000000, 1, {0xE4, 0x20, 0x00, 0x00, 0x00}},
  };
  for (const auto& c : cases) {
    auto s = Writer();
    ASSERT_EQ(_emsStream_writeForcedVarLong(s.get(), c.value, c.min_len), EMS_OK);
    EXPECT_EQ(Written(s.get()), c.wire) << c.value << "/" << c.min_len;
  }
}

// A leading type byte names the width that follows: 255 takes one data byte, 256 two, 65536 four,
// and -1 or anything beyond 32 bits eight.
TEST(TypedLong, PicksTheSmallestForm) {
  const std::vector<VarLongCase> cases = {
      {255, {0x02, 0xFF}},
      {256, {0x04, 0x01, 0x00}},
      {65536, {0x05, 0x00, 0x01, 0x00, 0x00}},
      {-1, {0x06, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {0x100000000L, {0x06, 0, 0, 0, 1, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    auto s = Writer();
    ASSERT_EQ(_emsStream_writeTypedLong(s.get(), c.value), EMS_OK);
    EXPECT_EQ(Written(s.get()), c.wire);
    EXPECT_EQ(_emsBuf_GetTypedLongSize(c.value), static_cast<int>(c.wire.size()));
    int64_t back;
    ASSERT_EQ(_emsStream_readTypedLong(Reader(c.wire).get(), &back), EMS_OK);
    EXPECT_EQ(back, c.value);
  }
  int64_t v;
  // Type byte 0x03 followed by two bytes is not an accepted form, so the read fails as
  // EMS_INVALID_TYPE.
  EXPECT_EQ(_emsStream_readTypedLong(Reader({0x03, 0x00, 0x01}).get(), &v), EMS_INVALID_TYPE);
}

TEST(BufferPrimitives, TagsAndBounds) {
  _emsBuf* buf = _emsBuf_Create(32);
  uint32_t cursor = 0;
  // The third argument is a type tag: 5 is written as the leading byte before the big-endian int,
  // while -1 writes no tag at all, as the expected bytes show.
  ASSERT_EQ(_emsBuf_EncodeInt(buf, &cursor, 5, 0x01020304), EMS_OK);
  ASSERT_EQ(_emsBuf_EncodeShort(buf, &cursor, -1, -2), EMS_OK);
  ASSERT_EQ(_emsBuf_EncodeDouble(buf, &cursor, -1, 1.5), EMS_OK);
  EXPECT_EQ(Bytes(buf->data, buf->data + cursor), (Bytes{5, 1, 2, 3, 4, 0xFF, 0xFE, 0x3F, 0xF8, 0, 0, 0, 0, 0, 0}));
  uint32_t rd = 0;
  int32_t i;
  // Decoding with tag 6 where 5 was written fails as EMS_INVALID_TYPE, and rd is then reset to
  // read again from the start.
  EXPECT_EQ(_emsBuf_DecodeInt(buf, &rd, 6, &i), EMS_INVALID_TYPE);
  rd = 0;
  ASSERT_EQ(_emsBuf_DecodeInt(buf, &rd, 5, &i), EMS_OK);
  EXPECT_EQ(i, 0x01020304);
  // No room: the encoders refuse instead of writing past the buffer.
  cursor = 30;
  // At cursor 30 of a 32-byte buffer, neither four nor eight bytes fit. The int and double
  // encoders report this with different codes, and neither moves the cursor.
  EXPECT_EQ(_emsBuf_EncodeInt(buf, &cursor, -1, 1), EMS_INSUFFICIENT_BUFFER);
  EXPECT_EQ(_emsBuf_EncodeDouble(buf, &cursor, -1, 1.0), EMS_NO_MEMORY);
  EXPECT_EQ(cursor, 30u);
  rd = 30;
  int64_t l;
  EXPECT_EQ(_emsBuf_DecodeLong(buf, &rd, -1, &l), EMS_EOF);
  // A cursor this close to 2^32 would wrap if the width were added to it, yet the decoder still
  // reports EMS_EOF.
  rd = 0xFFFFFFF0u;
  EXPECT_EQ(_emsBuf_DecodeInt(buf, &rd, -1, &i), EMS_EOF);
  _emsBuf_Release(buf);
}

TEST(String, WireForms) {
  auto s = Writer();
  ASSERT_EQ(_emsStream_writeString(s.get(), "OK", 2), EMS_OK);
  ASSERT_EQ(_emsStream_writeString(s.get(), "", 0), EMS_OK);
  // A string is written as a var-long length that counts the closing NUL, then the text and the
  // NUL: "OK" gives length 3, and the empty string length 1.
  EXPECT_EQ(Written(s.get()), (Bytes{0x03, 0x4F, 0x4B, 0x00, 0x01, 0x00}));

  const char* text;
  int32_t size;
  bool wired;
  auto r = Reader({0x03, 0x4F, 0x4B, 0x00});
  ASSERT_EQ(_emsStream_readString(r.get(), &text, &size, &wired), EMS_OK);
  EXPECT_STREQ(text, "OK");
  EXPECT_EQ(size, 3);
  // wired true means text points into the parsed bytes rather than into a copy.
  EXPECT_TRUE(wired);

  // A length of 0 leaves no room for the NUL and is refused, while 0xF0, the var-long form of -1,
  // reads as a null string.
  EXPECT_EQ(_emsStream_readString(Reader({0x00}).get(), &text, &size, &wired), EMS_EXCEPTION);
  ASSERT_EQ(_emsStream_readString(Reader({0xF0}).get(), &text, &size, &wired), EMS_OK);
  EXPECT_EQ(text, nullptr);
  // Last byte must be the NUL; the length must lie inside the data.
  EXPECT_EQ(_emsStream_readString(Reader({0x02, 0x41, 0x42}).get(), &text, &size, &wired), EMS_EXCEPTION);
  EXPECT_EQ(_emsStream_readString(Reader({0x05, 0x41, 0x00}).get(), &text, &size, &wired), EMS_EOF);
  // The largest four-byte length lies far beyond the data, so the read ends with EMS_EOF.
  EXPECT_EQ(_emsStream_readString(Reader({0xDF, 0xFF, 0xFF, 0xFF, 0x00}).get(), &text, &size, &wired), EMS_EOF);
}

TEST(String, CopiesWhenWireReferencesAreOff) {
  // This switch is global. It is turned back on right after the read and before any check, so
  // other tests see the default setting.
  _emsMsg_useWireReference(false);
  Bytes wire{0x03, 0x4F, 0x4B, 0x00};
  auto r = Reader(wire);
  const char* text;
  int32_t size;
  bool wired = true;
  ASSERT_EQ(_emsStream_readString(r.get(), &text, &size, &wired), EMS_OK);
  _emsMsg_useWireReference(true);
  EXPECT_FALSE(wired);
  EXPECT_NE(static_cast<const void*>(text), static_cast<const void*>(wire.data() + 1));
  EXPECT_STREQ(text, "OK");
  // With wire references off, the text is a separate heap copy that the caller must free.
  std::free(const_cast<char*>(text));
}

TEST(Bytes, WireForms) {
  auto s = Writer();
  const uint8_t two[] = {0xAB, 0xCD};
  ASSERT_EQ(_emsStream_writeBytes(s.get(), nullptr, 0), EMS_OK);
  ASSERT_EQ(_emsStream_writeBytes(s.get(), two, 0), EMS_OK);
  ASSERT_EQ(_emsStream_writeBytes(s.get(), two, 2), EMS_OK);
  // Null data writes 0xF0, the -1 form, while non-null empty data writes length 0. Reading back
  // keeps the two apart: null for the first, a non-null pointer with n 0 for the second.
  EXPECT_EQ(Written(s.get()), (Bytes{0xF0, 0x00, 0x02, 0xAB, 0xCD}));

  auto r = Reader(Written(s.get()));
  const uint8_t* p;
  int32_t n;
  bool wired;
  ASSERT_EQ(_emsStream_readBytes(r.get(), &p, &n, &wired), EMS_OK);
  EXPECT_EQ(p, nullptr);
  ASSERT_EQ(_emsStream_readBytes(r.get(), &p, &n, &wired), EMS_OK);
  EXPECT_NE(p, nullptr);
  EXPECT_EQ(n, 0);
  // An empty result that does not point into the parsed bytes is a heap copy and is freed here.
  if (!wired) std::free(const_cast<uint8_t*>(p));
  ASSERT_EQ(_emsStream_readBytes(r.get(), &p, &n, &wired), EMS_OK);
  EXPECT_EQ(n, 2);
  EXPECT_EQ(p[1], 0xCD);

  // A length past the data puts the cursor back at the field.
  auto bad = Reader({0x05, 0x01});
  EXPECT_EQ(_emsStream_readBytes(bad.get(), &p, &n, &wired), EMS_EOF);
  // The length 5 promises more than the one byte that follows, so the read fails and pos goes back
  // to 0, before the length field.
  EXPECT_EQ(bad->pos, 0u);
}

TEST(Booleans, AnyNonZeroByteIsTrue) {
  auto r = Reader({0x00, 0x01, 0x7F, 0xFF});
  bool b;
  std::vector<bool> seen;
  while (_emsStream_readBoolean(r.get(), &b) == EMS_OK) seen.push_back(b);
  EXPECT_EQ(seen, (std::vector<bool>{false, true, true, true}));
  // After the four bytes have been read as booleans, the next read reports EMS_MSG_EOF.
  EXPECT_EQ(_emsStream_readBoolean(r.get(), &b), EMS_MSG_EOF);
}

TEST(Readers, StopAtTheEndOfData) {
  auto r = Reader({1, 2, 3});
  int32_t i;
  int64_t l;
  double d;
  EXPECT_EQ(_emsStream_readInt(r.get(), &i), EMS_MSG_EOF);
  EXPECT_EQ(_emsStream_readLong(r.get(), &l), EMS_MSG_EOF);
  EXPECT_EQ(_emsStream_readDouble(r.get(), &d), EMS_MSG_EOF);
  // None of the failed reads moves the cursor, so each of the three starts at position 0.
  EXPECT_EQ(r->pos, 0u);
}

TEST(Token, WireForms) {
  auto s = Writer();
  ASSERT_EQ(_emsStream_writeToken(s.get(), "a", 1), EMS_OK);
  ASSERT_EQ(_emsStream_writeToken(s.get(), "", 0), EMS_OK);
  // A token length counts its own byte and the NUL as well: "a" gives 3 and the empty token 2.
  EXPECT_EQ(Written(s.get()), (Bytes{0x03, 0x61, 0x00, 0x02, 0x00}));
  std::string long_part(128, 'x');
  // A 128-character part is refused as an invalid destination.
  EXPECT_EQ(_emsStream_writeToken(s.get(), long_part.data(), long_part.size()), EMS_INVALID_DESTINATION);
  const char* t;
  uint32_t n;
  // Length 1 leaves no room for the NUL, 0x03 61 62 lacks the NUL, and length 9 runs past the data
  // with EMS_EOF.
  EXPECT_EQ(_emsStream_readToken(Reader({0x01}).get(), &t, &n), EMS_EXCEPTION);
  EXPECT_EQ(_emsStream_readToken(Reader({0x03, 0x61, 0x62}).get(), &t, &n), EMS_EXCEPTION);
  EXPECT_EQ(_emsStream_readToken(Reader({0x09, 0x61, 0x00}).get(), &t, &n), EMS_EOF);
}

TEST(FrameHeader, WritesLengthAndMagic) {
  auto s = Writer();
  ASSERT_EQ(_emsStream_skipWrite(s.get(), 40), EMS_OK);
  // The header overwrites the first 8 of the 40 reserved bytes: the big-endian written length
  // (0x28 = 40), then four fixed bytes.
  ASSERT_EQ(_emsStream_writeRvHeader(s.get()), EMS_OK);
  EXPECT_EQ(Bytes(s->buffer->data, s->buffer->data + 8), (Bytes{0x00, 0x00, 0x00, 0x28, 0x99, 0x55, 0xEE, 0xAA}));

  int32_t len;
  ASSERT_EQ(_emsStream_readRvHeader(Reader({0, 0, 0, 0x28, 0x99, 0x55, 0xEE, 0xAA}).get(), &len), EMS_OK);
  EXPECT_EQ(len, 40);
  // A single wrong fixed byte gives EMS_EXCEPTION, and a short header gives EMS_MSG_EOF.
  EXPECT_EQ(_emsStream_readRvHeader(Reader({0, 0, 0, 0x28, 0x99, 0x55, 0xEE, 0xAB}).get(), &len), EMS_EXCEPTION);
  EXPECT_EQ(_emsStream_readRvHeader(Reader({0, 0, 0, 0x28, 0x99}).get(), &len), EMS_MSG_EOF);
  EXPECT_EQ(_emsStream_readRvHeader(Reader({0, 0}).get(), &len), EMS_MSG_EOF);
}

TEST(Stream, WritingToAParserLeavesTheReceivedBytesAlone) {
  Bytes frame{1, 2, 3, 4};
  const Bytes before = frame;
  StreamPtr s(_emsStream_createParser(frame.data(), 4));
  ASSERT_EQ(_emsStream_setPosition(s.get(), 1), EMS_OK);
  // The first write copies the received bytes into a buffer the stream owns and clears the parser
  // flag, so frame stays untouched and the copied byte 3 survives at index 2.
  ASSERT_EQ(_emsStream_writeByte(s.get(), 0xEE), EMS_OK);
  EXPECT_EQ(frame, before);
  EXPECT_FALSE(s->parser);
  EXPECT_EQ(s->buffer->data[1], 0xEE);
  EXPECT_EQ(s->buffer->data[2], 3);
}

TEST(Stream, GrowsForLargeWritesAndKeepsContent) {
  auto s = Writer();
  std::vector<uint8_t> big(150000, 0x5A);
  ASSERT_EQ(_emsStream_writeInt(s.get(), 7), EMS_OK);
  ASSERT_EQ(_emsStream_write(s.get(), big.data(), static_cast<uint32_t>(big.size())), EMS_OK);
  // 150004 is the 4-byte int plus the 150000 bytes.
  EXPECT_EQ(s->pos, 150004u);
  // A single write above 100,000 bytes adds only 2 KiB beyond the need.
  EXPECT_EQ(s->buflen, 150004 + 2048);
  EXPECT_EQ(s->buffer->data[3], 7);
  EXPECT_EQ(s->buffer->data[150003], 0x5A);
}

TEST(Stream, WriteIntAtStaysInsideTheData) {
  auto s = Writer();
  ASSERT_EQ(_emsStream_skipWrite(s.get(), 8), EMS_OK);
  EXPECT_EQ(_emsStream_writeIntAt(s.get(), 2, 0x0A0B0C0D), EMS_OK);
  EXPECT_EQ(Written(s.get()), (Bytes{0, 0, 0x0A, 0x0B, 0x0C, 0x0D, 0, 0}));
  // An offset of buflen - 3 leaves room for only three of the four bytes, so the write is refused.
  EXPECT_EQ(_emsStream_writeIntAt(s.get(), static_cast<uint32_t>(s->buflen) - 3, 1), EMS_EXCEPTION);
}

TEST(Stream, SkipLength) {
  auto r = Reader({0x00, 0x02, 0xAA, 0xBB, 0xCC});
  // The argument is the width of a big-endian length field, and that many bytes are then skipped:
  // a 2-byte field holding 2 moves pos to 4.
  ASSERT_EQ(_emsStream_skipLength(r.get(), 2), EMS_OK);
  EXPECT_EQ(r->pos, 4u);
  auto neg = Reader({0xFF, 0xFF, 0xFF, 0xFF});
  // All 0xFF bytes read as a negative length and are refused.
  EXPECT_EQ(_emsStream_skipLength(neg.get(), 4), EMS_EXCEPTION);
  auto past = Reader({0x00, 0x00, 0x00, 0x09, 0x01});
  // A length of 9 with only one byte left is not an error: the cursor simply stops at the end of
  // the data.
  ASSERT_EQ(_emsStream_skipLength(past.get(), 4), EMS_OK);
  EXPECT_EQ(_emsStream_remaining(past.get()), 0u);
  // A 3-byte length field is refused with EMS_EXCEPTION.
  EXPECT_EQ(_emsStream_skipLength(Reader({1, 2, 3}).get(), 3), EMS_EXCEPTION);
}

TEST(Compressed, KeepsTheBlockOnlyWhenItShrinksEnough) {
  // Repetitive data shrinks well: the block is kept and reads back to the plain bytes.
  std::string plain(1000, 'a');
  auto s = Writer();
  bool compressed = false;
  ASSERT_EQ(_emsStream_writeCompressed(s.get(), reinterpret_cast<const uint8_t*>(plain.data()),
                                       static_cast<int32_t>(plain.size()), &compressed),
            EMS_OK);
  ASSERT_TRUE(compressed);
  Bytes wire = Written(s.get());
  // The block starts with the plain length, 1000 (0x3E8, two-byte var-long), then the compressed
  // length C and the zlib data.
  EXPECT_EQ(wire[0], 0x83);  // var-long 1000
  EXPECT_EQ(wire[1], 0xE8);
  EXPECT_EQ(wire[2] & 0xC0, 0x80);  // C in the same two-byte width

  auto r = Reader(wire);
  _emsBuf* out = nullptr;
  ASSERT_EQ(_emsStream_readCompressed(r.get(), &out), EMS_OK);
  // The result is a 4-byte big-endian length (0x3E8 = 1000) followed by the 1000 plain bytes: 1004
  // in all.
  ASSERT_EQ(out->size, 1004u);
  EXPECT_EQ(Bytes(out->data, out->data + 4), (Bytes{0, 0, 0x03, 0xE8}));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out->data + 4), 1000), plain);
  _emsBuf_Release(out);

  // With the length kept (bytes bodies) the result reads as var-long n and n bytes.
  auto r2 = Reader(wire);
  ASSERT_EQ(_emsStream_readCompressedEx(r2.get(), true, &out), EMS_OK);
  // Here the 4-byte length is 1002 (0x3EA), because the var-long 1000 is kept in front of the
  // bytes.
  EXPECT_EQ(Bytes(out->data, out->data + 6), (Bytes{0, 0, 0x03, 0xEA, 0x83, 0xE8}));
  _emsBuf_Release(out);

  // Incompressible data leaves the stream as it was.
  Bytes noise(100);
  uint32_t x = 12345;
  // A fixed-seed linear congruential sequence gives repeatable bytes that do not compress, so the
  // outcome is the same on every run.
  for (auto& b : noise) b = static_cast<uint8_t>((x = x * 1103515245 + 12345) >> 24);
  auto s2 = Writer();
  ASSERT_EQ(_emsStream_writeCompressed(s2.get(), noise.data(), 100, &compressed), EMS_OK);
  EXPECT_FALSE(compressed);
  // pos 0 shows that a block that does not pay is not written at all. A size of 0 is also not
  // compressed, while -1 is refused.
  EXPECT_EQ(s2->pos, 0u);
  ASSERT_EQ(_emsStream_writeCompressed(s2.get(), noise.data(), 0, &compressed), EMS_OK);
  EXPECT_FALSE(compressed);
  EXPECT_EQ(_emsStream_writeCompressed(s2.get(), noise.data(), -1, &compressed), EMS_INVALID_ARG);
}

TEST(Compressed, ThresholdCountsBothLengthFields) {
  // 100 plain bytes have one-byte length fields: 98 + 2 is not less than 100, 97 + 2 is.
  EXPECT_FALSE(_emsStream_compressionPays(98, 100, 1));
  EXPECT_TRUE(_emsStream_compressionPays(97, 100, 1));
  EXPECT_FALSE(_emsStream_compressionPays(0, 100, 1));
  EXPECT_FALSE(_emsStream_compressionPays(996, 1000, 2));
  // The 1000-byte case uses 2-byte fields: 996 + 2 + 2 = 1000 is not less than 1000, but 995 + 4 =
  // 999 is.
  EXPECT_TRUE(_emsStream_compressionPays(995, 1000, 2));
}

TEST(Compressed, RefusesLyingBlocks) {
  _emsBuf* out = nullptr;
  // C runs past the data.
  EXPECT_EQ(_emsStream_readCompressed(Reader({0x05, 0x09, 0x78}).get(), &out), EMS_EOF);
  // An uncompressed size beyond the bound is refused before anything is allocated.
  EXPECT_EQ(_emsStream_readCompressed(Reader({0xE4, 0x7F, 0xFF, 0xFF, 0xFF, 0x01, 0x00}).get(), &out), EMS_CORRUPT_MSG);
  // Garbage that is no zlib stream.
  EXPECT_EQ(_emsStream_readCompressed(Reader({0x05, 0x02, 0x12, 0x34}).get(), &out), EMS_CORRUPT_MSG);
  // A block whose data inflates to more than it announced.
  std::string plain(300, 'b');
  auto s = Writer();
  bool compressed;
  ASSERT_EQ(_emsStream_writeCompressed(s.get(), reinterpret_cast<const uint8_t*>(plain.data()), 300, &compressed), EMS_OK);
  Bytes wire = Written(s.get());
  ASSERT_EQ(wire[0], 0x81);  // var-long 300
  // 300 is 0x81 0x2C. 0x80 0xC8 is 200 in the same two-byte width, so C and the data stay where
  // they were.
  wire[0] = 0x80;            // claim 200 bytes instead, in the same two-byte width
  wire[1] = 0xC8;
  EXPECT_EQ(_emsStream_readCompressed(Reader(wire).get(), &out), EMS_INSUFFICIENT_BUFFER);
  // On failure the output is left null, so there is nothing to release.
  EXPECT_EQ(out, nullptr);
}

}  // namespace
}  // namespace ems
