// ListenOn: a listening TCP socket on an IPv4 address, bound as the test servers bind (SO_REUSEADDR,
// so that a port just left in TIME_WAIT can be taken again). Needs nothing but the C library, so
// the stand-in programs use it as well as the tests.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

namespace quarion::testing {

// A socket listening on `host`:`port` (`port` 0: a free one); its port number goes to `*bound`
// when given. -1 when `host` is no IPv4 address or the port cannot be bound.
inline int ListenOn(const std::string& host, int port, int* bound = nullptr) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) return -1;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    return -1;
  }
  if (bound != nullptr) *bound = ntohs(addr.sin_port);
  return fd;
}

}  // namespace quarion::testing
