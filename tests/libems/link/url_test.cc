// Server URLs: one URL and ','-lists.
#include <gtest/gtest.h>

#include "link/url.h"

namespace {

using ems::_emsURL;

// Each case pairs a URL text with the status the parser must return; only the successful cases go
// on to check protocol, host, port and the kept text.
TEST(ServerUrl, ParsesTheAcceptedForms) {
  struct Case {
    const char* text;
    ems_status status;
    int32_t protocol;
    const char* host;
    uint16_t port;
  } cases[] = {
      {"tcp://10.1.2.3:7222", EMS_OK, ems::kProtoTcp, "10.1.2.3", 7222},
      {"TCP://h", EMS_OK, ems::kProtoTcp, "h", 7222},
      {"ssl://h", EMS_OK, ems::kProtoSsl, "h", 7243},
      {"tcp2://h:1234", EMS_OK, ems::kProtoTcp2, "h", 1234},
      {"h:7300", EMS_OK, ems::kProtoTcp, "h", 7300},
      {"7300", EMS_OK, ems::kProtoTcp, "localhost", 7300},
      {"10.0.0.1", EMS_OK, ems::kProtoTcp, "10.0.0.1", 7222},
      {"tcp://", EMS_OK, ems::kProtoTcp, "localhost", 7222},
      {"tcp://[::1]:7222", EMS_OK, ems::kProtoTcp, "[::1]", 7222},
      {"tcp://[::1", EMS_INVALID_HOSTNAME, 0, "", 0},
      {"tcp://:7222", EMS_INVALID_HOSTNAME, 0, "", 0},
      {"tcp://h:", EMS_INVALID_PORT, 0, "", 0},
      {"tcp://h:70000", EMS_INVALID_PORT, 0, "", 0},
      {"tcp://h:abc", EMS_INVALID_PORT, 0, "", 0},
      {"foo://h", EMS_INVALID_PROTOCOL, 0, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::unique_ptr<_emsURL> url;
    ASSERT_EQ(ems::_emsURL_parse(&url, c.text), c.status);
    if (c.status != EMS_OK) continue;
    EXPECT_EQ(url->protocol, c.protocol);
    EXPECT_EQ(url->host, c.host);
    // The port is computed by _emsURL_hostPort rather than read from a field: the cases show that
    // a missing port gives 7222 for tcp and 7243 for ssl.
    EXPECT_EQ(ems::_emsURL_hostPort(*url), c.port);
    EXPECT_EQ(url->url, c.text);
  }
}

TEST(ServerUrl, ListsKeepTheirNonEmptyItemsInOrder) {
  std::vector<_emsURL> urls;
  // Blanks and empty items between commas are dropped, so this list yields just a and b, in order.
  ASSERT_EQ(ems::_emsURL_parseMultiple(&urls, " ,tcp://a:1,, tcp://b:2 ,"), EMS_OK);
  ASSERT_EQ(urls.size(), 2u);
  EXPECT_EQ(urls[0].host, "a");
  EXPECT_EQ(urls[1].host, "b");
  // A list with no item at all is EMS_INVALID_NAME, and a single bad item, here port 0, fails the
  // whole list.
  EXPECT_EQ(ems::_emsURL_parseMultiple(&urls, " , ,"), EMS_INVALID_NAME);
  EXPECT_EQ(ems::_emsURL_parseMultiple(&urls, "tcp://a:1,tcp://b:0"), EMS_INVALID_PORT);
  std::string full;
  ASSERT_EQ(ems::_emsURL_parseMultiple(&urls, "tcp://h:7222"), EMS_OK);
  // The full URL is rebuilt from the parts, with the protocol in upper case and the port spelled
  // out.
  ASSERT_EQ(ems::_emsURL_getFullURL(urls[0], &full), EMS_OK);
  EXPECT_EQ(full, "TCP://h:7222");
}

}  // namespace
