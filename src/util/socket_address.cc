/*
 * Formats IPv4 and IPv6 socket addresses as host:port text with inet_ntop, converting the port
 * from network byte order.
 */
#include "util/socket_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include "util/format.h"

namespace quarion::util {

std::string SocketAddressText(const sockaddr* sa) {
  // INET6_ADDRSTRLEN fits either family's text, so one buffer serves every branch.
  char host[INET6_ADDRSTRLEN] = "";
  if (sa == nullptr) return "";
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
      // A mapped address carries its IPv4 address in bytes 12 to 15.
      inet_ntop(AF_INET, &in6->sin6_addr.s6_addr[12], host, sizeof host);
      return Sprintf("%s:%d", host, ntohs(in6->sin6_port));
    }
    inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    return Sprintf("[%s]:%d", host, ntohs(in6->sin6_port));
  }
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    return Sprintf("%s:%d", host, ntohs(in->sin_port));
  }
  return "";
}

}  // namespace quarion::util
