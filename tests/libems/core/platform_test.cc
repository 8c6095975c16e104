/*
 * Exercises the platform layer's bounded string helpers, environment readers, seeded random
 * numbers, clock, host name resolution and socket connect against the real system. Each TEST
 * stands alone. The Resolve and Socket tests use only loopback addresses and the local resolver.
 * The Socket test opens its own listener on a port the kernel picks, so no server is needed. Text
 * turns a resolved _emsSockAddr back into numeric text with inet_ntop, so the address checks
 * compare strings.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "containers/mem.h"
#include "sys/clock.h"
#include "sys/env.h"
#include "sys/net.h"
#include "sys/strings.h"

namespace {

using namespace ems;

// _ems_StringCopy returns the count of characters it wrote and keeps a byte for the terminator.
// With a 5-byte buffer and "abcdefgh", 4 characters fit. A nonzero last argument caps the copy
// below that, so 2 gives "ab".
TEST(Strings, CopyAndCatStayInsideTheCapacity) {
  char buf[5];
  EXPECT_EQ(_ems_StringCopy(buf, sizeof buf, "abcdefgh", 0), 4u);
  EXPECT_STREQ(buf, "abcd");
  EXPECT_EQ(_ems_StringCopy(buf, sizeof buf, "abcdefgh", 2), 2u);
  EXPECT_STREQ(buf, "ab");
  char untouched[2] = {'x', 'y'};
  // A zero capacity writes nothing, not even a terminator, so the first byte keeps its 'x'.
  EXPECT_EQ(_ems_StringCopy(untouched, 0, "abc", 0), 0u);
  EXPECT_EQ(untouched[0], 'x');

  char cat[4] = "ab";
  // Cat appends only what fits after the text already there: "ab" in 4 bytes takes one more
  // character and becomes "abc".
  EXPECT_EQ(_ems_StringCat(cat, sizeof cat, "cde", 0), 3u);
  EXPECT_STREQ(cat, "abc");
  // This buffer has no terminator within its capacity, so it counts as full. Nothing is appended,
  // and the last byte becomes the terminator, leaving "wxy".
  char unterminated[4] = {'w', 'x', 'y', 'z'};
  _ems_StringCat(unterminated, sizeof unterminated, "q", 0);
  EXPECT_STREQ(unterminated, "wxy");

  // _ems_bufnlen counts no further than the given limit. It gives 0 for a null pointer or a zero
  // limit.
  EXPECT_EQ(_ems_bufnlen(nullptr, 4), 0u);
  EXPECT_EQ(_ems_bufnlen("abc", 0), 0u);
  EXPECT_EQ(_ems_bufnlen("abcdef", 3), 3u);

  char out[6];
  // The result is the number of characters actually written, not the length the full text would
  // need: "1234-xyz" is cut to the 5 characters that fit in 6 bytes.
  EXPECT_EQ(_ems_snprintf(out, sizeof out, "%d-%s", 1234, "xyz"), 5);
  EXPECT_STREQ(out, "1234-");
  EXPECT_EQ(_ems_snprintf(out, sizeof out, "%d", 7), 1);
  EXPECT_EQ(_ems_strcasecmp("TcP", "tcp"), 0);
  EXPECT_EQ(_ems_strncasecmp("TCP://a", "tcp://b", 6), 0);
}

// _parse_strtrim returns a new heap string without leading or trailing space, tab, CR, LF, VT or
// FF, which the caller frees with _emsMem_Free. Blank and empty input give an empty string, and
// only null input gives null.
TEST(Strings, Trim) {
  struct Case {
    const char* in;
    const char* out;
  };
  for (Case c : {Case{"  tcp://host:7222 ", "tcp://host:7222"}, Case{"   ", ""}, Case{"", ""},
                 Case{"\t\r\n\v\fx y\f", "x y"}}) {
    char* t = _parse_strtrim(c.in);
    ASSERT_NE(t, nullptr);
    EXPECT_STREQ(t, c.out);
    _emsMem_Free(t);
  }
  EXPECT_EQ(_parse_strtrim(nullptr), nullptr);
}

// _emsEnv_GetAsInt skips leading blanks, reads an optional sign and digits, and stops at the first
// other character, so "  42xyz" is 42. Text with no digits, an empty value and an unset variable
// all read as 0.
TEST(Env, Reading) {
  setenv("EMS_TEST_VALUE", "  42xyz", 1);
  EXPECT_EQ(_emsEnv_GetAsInt("EMS_TEST_VALUE"), 42);
  setenv("EMS_TEST_VALUE", "-7", 1);
  EXPECT_EQ(_emsEnv_GetAsInt("EMS_TEST_VALUE"), -7);
  setenv("EMS_TEST_VALUE", "abc", 1);
  EXPECT_EQ(_emsEnv_GetAsInt("EMS_TEST_VALUE"), 0);
  setenv("EMS_TEST_VALUE", "", 1);
  EXPECT_EQ(_emsEnv_GetAsInt("EMS_TEST_VALUE"), 0);
  setenv("EMS_TEST_VALUE", "abcdefgh", 1);
  char buf[5];
  // _emsEnv_Get copies a cut-down value and returns the copied length. _emsEnv_GetSize reports the
  // full length, 8 here, so a caller can size its buffer.
  EXPECT_EQ(_emsEnv_Get("EMS_TEST_VALUE", buf, sizeof buf), 4u);
  EXPECT_STREQ(buf, "abcd");
  EXPECT_EQ(_emsEnv_GetSize("EMS_TEST_VALUE"), 8u);
  unsetenv("EMS_TEST_VALUE");
  EXPECT_EQ(_emsEnv_GetAsInt("EMS_TEST_VALUE"), 0);
  EXPECT_EQ(_emsEnv_GetSize("EMS_TEST_VALUE"), 0u);
  // For an unset variable the buffer is overwritten with an empty string and does not keep the
  // earlier "abcd".
  EXPECT_EQ(_emsEnv_Get("EMS_TEST_VALUE", buf, sizeof buf), 0u);
  EXPECT_STREQ(buf, "");
}

// After a fixed seed, every one of the 100 draws must be non-negative, and at least one must
// differ from the first, which catches a generator stuck on one value.
TEST(Random, InRange) {
  _ems_srand(12345);
  bool differs = false;
  int32_t first = _ems_rand();
  for (int i = 0; i < 100; ++i) {
    int32_t r = _ems_rand();
    EXPECT_GE(r, 0);
    differs = differs || r != first;
  }
  EXPECT_TRUE(differs);
}

// The local time text is 24 characters, with a space at index 3, so a 26-byte buffer holds it with
// its terminator.
TEST(Clock, LocalTimeText) {
  char buf[26];
  _ems_GetLocalTimeStr(_ems_GetCurrentTimeMilliseconds(), buf, sizeof buf);
  EXPECT_EQ(std::strlen(buf), 24u);
  EXPECT_EQ(buf[3], ' ');
  // A buffer too small for the text, here 10 bytes, is cleared to an empty string rather than
  // given a cut text.
  char small[10] = "keep";
  _ems_GetLocalTimeStr(0, small, sizeof small);
  EXPECT_STREQ(small, "");
  _emsLocalTimeValue v;
  _ems_GetCurrentLocalTime(&v);
  EXPECT_GE(v.year, 2020);
  EXPECT_GE(v.month, 1);
  EXPECT_LE(v.month, 12);
  _ems_Sleep(0);
  // A value above 1600000000000 can only be milliseconds since the Unix epoch, not seconds.
  EXPECT_GT(_ems_GetCurrentTimeMilliseconds(), 1600000000000LL);
}

// Families other than IPv4 and IPv6 give an empty string, since buf starts zeroed.
std::string Text(const _emsSockAddr& a) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (a.addr_storage.ss_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&a.addr_storage)->sin6_addr, buf, sizeof buf);
  } else if (a.addr_storage.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&a.addr_storage)->sin_addr, buf, sizeof buf);
  }
  return buf;
}

// Brackets around an IPv6 literal are stripped before the lookup, and a numeric literal resolves
// to exactly one address, stored in first.
TEST(Resolve, LiteralsAndBrackets) {
  _emsSockAddr first, second;
  int count = -1;
  ASSERT_EQ(_emsSockAddr_GetAllByName("[::1]", &first, &second, &count), EMS_OK);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(first.addr_storage.ss_family, AF_INET6);
  EXPECT_EQ(Text(first), "::1");
  ASSERT_EQ(_emsSockAddr_GetAllByName("127.0.0.1", &first, &second, &count), EMS_OK);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(Text(first), "127.0.0.1");
}

TEST(Resolve, OverlongNamesAreRefusedNotCut) {
  _emsSockAddr first, second;
  int count = -1;
  // 127 characters: the longest name taken; it reads as 127.0.0.1 (the zeros make an octal 01).
  const std::string longest = "127.0.0." + std::string(118, '0') + "1";
  ASSERT_EQ(longest.size(), kMaxHostNameLength);
  ASSERT_EQ(_emsSockAddr_GetAllByName(longest.c_str(), &first, &second, &count), EMS_OK);
  EXPECT_EQ(Text(first), "127.0.0.1");
  // One more digit names 127.0.0.10; cut to the buffer it would silently become 127.0.0.1.
  const std::string overlong = longest + "2";
  EXPECT_EQ(_emsSockAddr_GetAllByName(overlong.c_str(), &first, &second, &count), EMS_INVALID_HOSTNAME);
  // A failed lookup sets count back to 0, overwriting the 1 left by the earlier success.
  EXPECT_EQ(count, 0);
  // The bracketed form is measured too: 128 characters inside brackets are refused, not stripped
  // and then cut.
  EXPECT_EQ(_emsSockAddr_GetAllByName(("[" + std::string(kMaxHostNameLength + 1, 'a') + "]").c_str(), &first,
                                      &second, &count),
            EMS_INVALID_HOSTNAME);
  // The .invalid top-level domain never resolves, and that failure reports the same status as an
  // overlong name.
  EXPECT_EQ(_emsSockAddr_GetAllByName("no-such-host.invalid", &first, &second, &count), EMS_INVALID_HOSTNAME);
  EXPECT_EQ(count, 0);
}

// The family argument chooses which address is returned. For AF_INET only the "127." prefix is
// checked, because systems differ in which loopback address they list for localhost.
TEST(Resolve, LocalhostByFamily) {
  _emsSockAddr a;
  ASSERT_EQ(_emsSockAddr_GetHostByNameEx("localhost", &a, AF_INET6), EMS_OK);
  EXPECT_EQ(Text(a), "::1");
  ASSERT_EQ(_emsSockAddr_GetHostByNameEx("localhost", &a, AF_INET), EMS_OK);
  EXPECT_EQ(Text(a).rfind("127.", 0), 0u);
  ASSERT_EQ(_emsSockAddr_GetHostByNameEx("127.0.0.1", &a, AF_INET), EMS_OK);
  EXPECT_EQ(Text(a), "127.0.0.1");
  char host[256];
  // _ems_GetHostName reports success as 1 and fills host with a nonempty name.
  EXPECT_EQ(_ems_GetHostName(host, sizeof host), 1);
  EXPECT_GT(std::strlen(host), 0u);
}

TEST(Socket, ConnectsToAListenerAndFailsWhereNothingListens) {
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  socklen_t len = sizeof sa;
  // sin_port was left 0 at bind, so the kernel chose a free port; getsockname reads it back for
  // the connects below.
  getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &len);
  uint16_t port = ntohs(sa.sin_port);

  _emsSockAddr first, second;
  int count = 0;
  ASSERT_EQ(_emsSockAddr_GetAllByName("127.0.0.1", &first, &second, &count), EMS_OK);
  int fd = _emsSockAddr_CreateSocket(&first, SOCK_STREAM, 0, false);
  ASSERT_GE(fd, 0);
  // The socket is made nonblocking first, and the last connect argument is false to match; the
  // connect then waits up to 5 seconds for the handshake to finish.
  ASSERT_EQ(_emsSocket_SetBlockingMode(fd, false), EMS_OK);
  EXPECT_EQ(_emsSockAddr_Connect(fd, &first, port, 5, false), EMS_OK);
  close(fd);

  // Blocking on entry: the socket is blocking again afterwards.
  fd = _emsSockAddr_CreateSocket(&first, SOCK_STREAM, 0, false);
  EXPECT_EQ(_emsSockAddr_Connect(fd, &first, port, 5, true), EMS_OK);
  close(fd);
  close(listener);

  // The listener is gone: refused, without waiting for the time-out.
  fd = _emsSockAddr_CreateSocket(&first, SOCK_STREAM, 0, false);
  _emsSocket_SetBlockingMode(fd, false);
  EXPECT_EQ(_emsSockAddr_Connect(fd, &first, port, 3600, false), EMS_OS_ERROR);
  close(fd);

  _emsSockAddr other;
  _emsSockAddr_Init(&other);
  other.addr_storage.ss_family = AF_UNIX;
  // An AF_UNIX address has no port, so setting one reports 0, and a connect with it gives
  // EMS_INVALID_PORT.
  EXPECT_EQ(_emsSockAddr_SetPort(&other, 1), 0);
  EXPECT_EQ(_emsSockAddr_Connect(fd, &other, 1, 1, false), EMS_INVALID_PORT);
}

}  // namespace
