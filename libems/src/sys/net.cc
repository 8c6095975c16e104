/*
 * Resolves host names with getaddrinfo into fixed-size _emsSockAddr records, creates TCP sockets
 * with their options set, and connects with a non-blocking connect bounded by poll. Store copies a
 * resolver address into a record and records its length. Connect writes the port through SetPort
 * before calling connect. Callers resolve, create the socket from the same record so the families
 * match, then connect.
 */
#include "sys/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace ems {
namespace {

// The record is zeroed first, so the bytes past len are zero, and the length is capped at the
// storage size.
void Store(_emsSockAddr* out, const sockaddr* sa, socklen_t len) {
  _emsSockAddr_Init(out);
  if (len > sizeof(out->addr_storage)) len = sizeof(out->addr_storage);
  std::memcpy(&out->addr_storage, sa, len);
  out->addr_len = static_cast<uint8_t>(len);
}

}  // namespace

void _emsSockAddr_Init(_emsSockAddr* addr) {
  if (addr != nullptr) std::memset(addr, 0, sizeof *addr);
}

ems_status _emsSockAddr_GetAllByName(const char* host, _emsSockAddr* first, _emsSockAddr* second,
                                     int* count) {
  if (count != nullptr) *count = 0;
  if (host == nullptr || first == nullptr || count == nullptr) return EMS_INVALID_HOSTNAME;
  std::string name = host;
  // A bracketed name loses its first and last characters, so "[::1]" becomes "::1"; names of two
  // characters or fewer are kept as they are.
  if (name.size() > 2 && name[0] == '[') name = name.substr(1, name.size() - 2);
  // The limit applies after the brackets are removed.
  if (name.size() > kMaxHostNameLength) return EMS_INVALID_HOSTNAME;

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Limits the results to stream entries.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (getaddrinfo(name.c_str(), nullptr, &hints, &list) != 0 || list == nullptr) return EMS_INVALID_HOSTNAME;
  const addrinfo* v6 = nullptr;
  const addrinfo* v4 = nullptr;
  // Only the first entry of each family is kept; later ones are skipped.
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET6 && v6 == nullptr) v6 = ai;
    if (ai->ai_family == AF_INET && v4 == nullptr) v4 = ai;
  }
  ems_status st = EMS_OK;
  // Example: a list of [IPv4 A, IPv6 B, IPv4 C] gives first = B, second = A and a count of 2; if
  // second is null the count is 1 and A is dropped.
  if (v6 != nullptr) {
    Store(first, v6->ai_addr, v6->ai_addrlen);
    *count = 1;
    if (v4 != nullptr && second != nullptr) {
      Store(second, v4->ai_addr, v4->ai_addrlen);
      *count = 2;
    }
  } else if (v4 != nullptr) {
    // With no IPv6 entry, the IPv4 address goes into first and second is left untouched.
    Store(first, v4->ai_addr, v4->ai_addrlen);
    *count = 1;
  } else {
    // Reached when the list holds only families other than these two.
    st = EMS_INVALID_HOSTNAME;
  }
  // Store copied the bytes, so the records do not point into the freed list.
  freeaddrinfo(list);
  return st;
}

ems_status _emsSockAddr_GetHostByNameEx(const char* host, _emsSockAddr* addr, int family) {
  if (host == nullptr || addr == nullptr) return EMS_INVALID_ARG;
  // The match is exact and case-sensitive; any other spelling goes through the resolver.
  if (std::strcmp(host, "localhost") == 0) {
    if (family == AF_INET6) {
      sockaddr_in6 sa{};
      sa.sin6_family = AF_INET6;
      sa.sin6_addr = in6addr_loopback;
      Store(addr, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
      return EMS_OK;
    }
    // The first IPv4 loopback address of the machine's interfaces.
    ifaddrs* ifs = nullptr;
    if (getifaddrs(&ifs) == 0) {
      for (ifaddrs* i = ifs; i != nullptr; i = i->ifa_next) {
        if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
        const auto* sin = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
        // After ntohl the top byte is the first octet, so any 127.x.y.z interface address matches.
        if ((ntohl(sin->sin_addr.s_addr) >> 24) == 127) {
          Store(addr, i->ifa_addr, sizeof(sockaddr_in));
          freeifaddrs(ifs);
          return EMS_OK;
        }
      }
      freeifaddrs(ifs);
    }
    return EMS_NOT_FOUND;
  }
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (getaddrinfo(host, nullptr, &hints, &list) != 0 || list == nullptr) return EMS_INVALID_HOSTNAME;
  // Only the first entry of the list is used.
  Store(addr, list->ai_addr, list->ai_addrlen);
  freeaddrinfo(list);
  return EMS_OK;
}

int _ems_GetHostName(char* buf, size_t size) {
  if (buf == nullptr || size == 0) return 0;
  if (gethostname(buf, size) != 0) return 0;
  // gethostname may not terminate a cut name, so the last byte is forced to NUL.
  buf[size - 1] = '\0';
  return 1;
}

int _emsSockAddr_CreateSocket(const _emsSockAddr* addr, int type, int protocol, bool keep_alive) {
  if (addr == nullptr) return -1;
  bool v6 = addr->addr_storage.ss_family == AF_INET6;
  // Any family other than AF_INET6 gets an AF_INET socket.
  int fd = socket(v6 ? AF_INET6 : AF_INET, type, protocol);
  if (fd < 0) return -1;
  fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC);
  int on = 1;
  // Failures of keep-alive and SO_REUSEADDR do not fail the call; only IPV6_V6ONLY and TCP_NODELAY
  // below close the socket.
  if (keep_alive) setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  bool ok = true;
  // IPV6_V6ONLY restricts an IPv6 socket to IPv6 traffic, so IPv4 connects go through a separate
  // AF_INET socket.
  if (v6 && setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0) ok = false;
  if (ok && setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) ok = false;
  if (!ok) {
    shutdown(fd, SHUT_RDWR);
    close(fd);
    return -1;
  }
  return fd;
}

ems_status _emsSocket_SetBlockingMode(int fd, bool blocking) {
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0) return EMS_OS_ERROR;
  flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
  return fcntl(fd, F_SETFL, flags) == 0 ? EMS_OK : EMS_OS_ERROR;
}

int _emsSockAddr_SetPort(_emsSockAddr* addr, uint16_t port) {
  if (addr == nullptr) return 0;
  switch (addr->addr_storage.ss_family) {
    case AF_INET:
      reinterpret_cast<sockaddr_in*>(&addr->addr_storage)->sin_port = htons(port);
      return 1;
    case AF_INET6:
      reinterpret_cast<sockaddr_in6*>(&addr->addr_storage)->sin6_port = htons(port);
      return 1;
    default:
      return 0;
  }
}

ems_status _emsSockAddr_Connect(int fd, _emsSockAddr* addr, uint16_t port, int timeout_seconds,
                                bool blocking_on_entry) {
  if (addr == nullptr) return EMS_INVALID_ARG;
  // The socket is made non-blocking for the connect and set back to blocking on every path at the
  // end.
  if (blocking_on_entry) _emsSocket_SetBlockingMode(fd, false);
  ems_status st = EMS_OK;
  // The port is written into the caller's record, which keeps it after the call.
  if (!_emsSockAddr_SetPort(addr, port)) {
    st = EMS_INVALID_PORT;
  } else if (connect(fd, reinterpret_cast<sockaddr*>(&addr->addr_storage), addr->addr_len) != 0) {
    // A non-blocking connect reports EINPROGRESS (or EWOULDBLOCK) while the handshake is still
    // running; any other errno fails at once.
    if (errno != EINPROGRESS && errno != EWOULDBLOCK) {
      st = EMS_OS_ERROR;
    } else {
      // poll() takes any descriptor number, however high.
      pollfd p{};
      p.fd = fd;
      p.events = POLLOUT;
      // Example: 5 seconds becomes 5000 ms; 0 or a negative value gives a zero poll, so a connect
      // still pending at that moment ends as EMS_OS_ERROR.
      int timeout_ms = timeout_seconds > 0 ? timeout_seconds * 1000 : 0;
      int rc;
      do {
        rc = poll(&p, 1, timeout_ms);
      } while (rc < 0 && errno == EINTR);
      // 0 means the time-out passed, and a negative value means poll failed.
      if (rc <= 0) {
        st = EMS_OS_ERROR;
      } else {
        int err = 0;
        socklen_t len = sizeof err;
        // SO_ERROR holds the result of the pending connect; a non-zero value means it failed.
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) st = EMS_OS_ERROR;
      }
    }
  }
  if (blocking_on_entry) _emsSocket_SetBlockingMode(fd, true);
  return st;
}

}  // namespace ems
