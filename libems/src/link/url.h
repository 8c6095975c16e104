// `_emsURL`: one server URL of the EMS client, parsed from text such as "tcp://host:7222".
//
// Accepted forms: a scheme (tcp, tcp2, ssl, http, https, namingserver; any case) or none, then a
// host, a bracketed IPv6 host, "host:port", or a bare port number. The port is kept in network byte
// order, ready for a socket address. Lists separate URLs with ','.
//
// Ownership: the caller owns a parsed record (std::unique_ptr) and the vector of a list.
// Thread-safety: pure functions; records are plain values.
#ifndef EMS_LINK_URL_H_
#define EMS_LINK_URL_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ems/status.h"

namespace ems {

enum : int32_t {
  kProtoTcp = 1,
  kProtoSsl = 2,
  kProtoHttp = 3,
  kProtoHttps = 4,
  kProtoNaming = 10,
  kProtoTcp2 = 12,
};

inline constexpr const char* kDefaultServerUrl = "tcp://localhost:7222";

struct _emsURL {
  std::string url;        // the whole text as given
  int32_t protocol = kProtoTcp;
  std::string host;
  uint16_t port = 0;      // network byte order
};

// Parses one URL (null: the default URL). EMS_INVALID_PROTOCOL for "://" after an unknown scheme,
// EMS_INVALID_HOSTNAME for an unclosed bracket or an empty host before ':', EMS_INVALID_PORT for a
// port outside 1..65535.
ems_status _emsURL_parse(std::unique_ptr<_emsURL>* out, const char* text);
// Parses a ','-list (cut to 1023 characters; items trimmed; empty items skipped). EMS_INVALID_NAME
// for a list without URL; the first parse failure otherwise.
ems_status _emsURL_parseMultiple(std::vector<_emsURL>* out, const char* text);
// "TCP://host:port" style text; EMS_INVALID_PROTOCOL for a code without name.
ems_status _emsURL_getFullURL(const _emsURL& url, std::string* out);
// The port in host byte order.
uint16_t _emsURL_hostPort(const _emsURL& url);

}  // namespace ems

#endif  // EMS_LINK_URL_H_
