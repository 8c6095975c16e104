// The text form of a socket address as the logs and the connection records show it: "a.b.c.d:port"
// for IPv4, "[v6]:port" for IPv6, and an IPv4 client seen through an IPv6 dual-stack socket (an
// IPv4-mapped address) as the IPv4 address it is. Pure function; thread-safe.
#pragma once

#include <sys/socket.h>

#include <string>

namespace quarion::util {

// "" for a null address or one of another family.
std::string SocketAddressText(const sockaddr* sa);

}  // namespace quarion::util
