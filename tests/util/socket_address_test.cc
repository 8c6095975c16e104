#include "util/socket_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/un.h>

#include <gtest/gtest.h>

namespace quarion::util {
namespace {

sockaddr_storage V4(const char* host, int port) {
  sockaddr_storage ss{};
  auto* in = reinterpret_cast<sockaddr_in*>(&ss);
  in->sin_family = AF_INET;
  in->sin_port = htons(port);
  inet_pton(AF_INET, host, &in->sin_addr);
  return ss;
}

sockaddr_storage V6(const char* host, int port) {
  sockaddr_storage ss{};
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
  in6->sin6_family = AF_INET6;
  in6->sin6_port = htons(port);
  inet_pton(AF_INET6, host, &in6->sin6_addr);
  return ss;
}

TEST(SocketAddressTextTest, EachFamilyAsTheLogsShowIt) {
  struct Case {
    sockaddr_storage address;
    const char* want;
  };
  sockaddr_storage local{};
  local.ss_family = AF_UNIX;
  const Case cases[] = {
      {V4("192.0.2.7", 5011), "192.0.2.7:5011"},
      {V6("2001:db8::1", 443), "[2001:db8::1]:443"},
      {V6("::ffff:10.1.2.3", 8006), "10.1.2.3:8006"},  // an IPv4 client of a dual-stack socket
      {V6("::1", 1), "[::1]:1"},
      {local, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SocketAddressText(reinterpret_cast<const sockaddr*>(&c.address)), c.want);
  }
  EXPECT_EQ(SocketAddressText(nullptr), "");
}

}  // namespace
}  // namespace quarion::util
