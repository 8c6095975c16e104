// Name resolution and TCP sockets of the EMS client.
//
// Host names are resolved into at most two addresses, IPv6 first then IPv4; the link connects to
// them in that order. Connects are non-blocking and bounded by a time-out in whole seconds.
//
// Thread-safety: every function may be called from any thread; a socket is used by one thread at a
// time by its owner (the link).
//
// (Named net.h, not socket.h: libems/src is on the include path, and a sys/socket.h here would
// shadow the system header. The same holds for every file in this folder.)
#ifndef EMS_SYS_NET_H_
#define EMS_SYS_NET_H_

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

#include "ems/status.h"

namespace ems {

// Longest host name that resolution accepts (the resolver buffer holds 128 bytes with its NUL).
inline constexpr size_t kMaxHostNameLength = 127;

struct _emsSockAddr {
  sockaddr_storage addr_storage;  // 128 bytes, any family
  uint8_t addr_len;               // used length
};

void _emsSockAddr_Init(_emsSockAddr* addr);

// Resolves `host` into at most two addresses: the first IPv6 address of the resolver's list, then
// the first IPv4 one. A host in square brackets is an IPv6 literal. EMS_INVALID_HOSTNAME with a
// count of 0 when resolution fails, or when the name is longer than kMaxHostNameLength (a cut name
// could resolve to another host).
ems_status _emsSockAddr_GetAllByName(const char* host, _emsSockAddr* first, _emsSockAddr* second,
                                     int* count);
// "localhost" exactly → the loopback address of the family (EMS_NOT_FOUND when none); any other
// name → its first address of the family (EMS_INVALID_HOSTNAME when resolution fails).
ems_status _emsSockAddr_GetHostByNameEx(const char* host, _emsSockAddr* addr, int family);
// The machine's host name; 1 on success, 0 on failure.
int _ems_GetHostName(char* buf, size_t size);

// A socket for the address's family, close-on-exec, SO_REUSEADDR, IPV6_V6ONLY for IPv6,
// TCP_NODELAY, keep-alive when asked. The descriptor, or -1.
int _emsSockAddr_CreateSocket(const _emsSockAddr* addr, int type, int protocol, bool keep_alive);
ems_status _emsSocket_SetBlockingMode(int fd, bool blocking);
// Stores the port (network byte order) into an IPv4 or IPv6 address: 1; other families: 0.
int _emsSockAddr_SetPort(_emsSockAddr* addr, uint16_t port);
// Connects within `timeout_seconds`. EMS_OK; EMS_INVALID_PORT for another family; EMS_OS_ERROR when
// the connection fails or the time-out passes.
ems_status _emsSockAddr_Connect(int fd, _emsSockAddr* addr, uint16_t port, int timeout_seconds,
                                bool blocking_on_entry);

}  // namespace ems

#endif  // EMS_SYS_NET_H_
