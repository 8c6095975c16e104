/*
 * Parses EMS server URL text into _emsURL records and formats them back. _emsURL_parse matches a
 * scheme prefix against kSchemes or the naming prefix, splits the rest into host and port, and
 * checks the port with ParsePort, which stores it in network byte order. _emsURL_parseMultiple
 * splits a comma list and runs each item through _emsURL_parse. _emsURL_getFullURL and
 * _emsURL_hostPort convert the stored port back with ntohs.
 */
#include "link/url.h"

#include <arpa/inet.h>

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "sys/strings.h"

namespace ems {
namespace {

struct Scheme {
  const char* prefix;
  int32_t code;
  const char* default_port;
  size_t skip;
};

constexpr Scheme kSchemes[] = {
    {"tcp://", kProtoTcp, "7222", 6},     {"tcp2://", kProtoTcp2, "7222", 7},
    {"ssl://", kProtoSsl, "7243", 6},     {"http://", kProtoHttp, "7222", 7},
    {"https://", kProtoHttps, "7222", 8},
};

// Reads only the leading digits, so "7222/x" gives 7222. It returns false as soon as the value
// passes 65535, which also stops long digit strings from overflowing. Zero, and text that doesn't
// start with a digit, are rejected.
bool ParsePort(const std::string& text, uint16_t* port) {
  if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0]))) return false;
  long value = 0;
  for (char c : text) {
    if (!std::isdigit(static_cast<unsigned char>(c))) break;  // trailing characters ignored
    value = value * 10 + (c - '0');
    if (value > 65535) return false;
  }
  if (value < 1) return false;
  *port = htons(static_cast<uint16_t>(value));
  return true;
}

}  // namespace

ems_status _emsURL_parse(std::unique_ptr<_emsURL>* out, const char* text) {
  if (out == nullptr) return EMS_INVALID_ARG;
  if (text == nullptr) text = kDefaultServerUrl;
  auto url = std::make_unique<_emsURL>();
  url->url = text;
  int32_t code = kProtoTcp;
  const char* default_port = "7222";
  size_t skip = 0;
  bool known = false;
  if (_ems_strncasecmp(text, "namingserver:", 13) == 0) {
    code = kProtoNaming;
    skip = 16;
    known = true;
  } else {
    for (const Scheme& s : kSchemes) {
      // Only the first six characters are compared, ignoring case; the first match in table order
      // wins.
      if (_ems_strncasecmp(text, s.prefix, 6) == 0) {
        code = s.code;
        default_port = s.default_port;
        skip = s.skip;
        known = true;
        break;
      }
    }
  }
  // Text with no known scheme and no "://" is read as host/port text with protocol tcp.
  if (!known && std::strstr(text, "://") != nullptr) return EMS_INVALID_PROTOCOL;
  std::string rest = std::strlen(text) > skip ? std::string(text + skip) : std::string();
  std::string host;
  std::string port;
  if (rest.empty()) {
    host = "localhost";
    port = default_port;
  } else if (rest.find('[') != std::string::npos) {
    size_t close = rest.find(']', 1);
    if (close == std::string::npos) return EMS_INVALID_HOSTNAME;
    host = rest.substr(0, close + 1);
    size_t colon = rest.find(':', close);
    port = colon != std::string::npos ? rest.substr(colon + 1) : std::string(default_port);
  } else if (size_t colon = rest.find(':'); colon != std::string::npos) {
    host = rest.substr(0, colon);
    if (host.empty()) return EMS_INVALID_HOSTNAME;
    port = rest.substr(colon + 1);
  } else if (std::isdigit(static_cast<unsigned char>(rest[0])) && rest[0] != '0' &&
             rest.find('.') == std::string::npos) {
    host = "localhost";
    port = rest;
  } else {
    host = rest;
    port = default_port;
  }
  // The record is handed out only after the port parses, so *out is untouched on any error.
  if (!ParsePort(port, &url->port)) return EMS_INVALID_PORT;
  url->protocol = code;
  url->host = host;
  *out = std::move(url);
  return EMS_OK;
}

ems_status _emsURL_parseMultiple(std::vector<_emsURL>* out, const char* text) {
  if (out == nullptr) return EMS_INVALID_ARG;
  if (text == nullptr) text = kDefaultServerUrl;
  char buffer[1024];
  _ems_StringCopy(buffer, sizeof buffer, text, 0);
  std::vector<_emsURL> urls;
  std::string all(buffer);
  size_t start = 0;
  // Using <= lets an empty item after a final comma be visited; it and whitespace-only items are
  // skipped. The first item that fails aborts the list and leaves *out unchanged.
  while (start <= all.size()) {
    size_t comma = all.find(',', start);
    std::string item = all.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    size_t b = item.find_first_not_of(" \t\r\n");
    size_t e = item.find_last_not_of(" \t\r\n");
    if (b != std::string::npos) {
      std::unique_ptr<_emsURL> url;
      ems_status st = _emsURL_parse(&url, item.substr(b, e - b + 1).c_str());
      if (st != EMS_OK) return st;
      urls.push_back(std::move(*url));
    }
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  if (urls.empty()) return EMS_INVALID_NAME;
  *out = std::move(urls);
  return EMS_OK;
}

ems_status _emsURL_getFullURL(const _emsURL& url, std::string* out) {
  const char* name = nullptr;
  switch (url.protocol) {
    case kProtoTcp: name = "TCP"; break;
    case kProtoSsl: name = "SSL"; break;
    case kProtoHttp: name = "HTTP"; break;
    case kProtoHttps: name = "HTTPS"; break;
    case kProtoNaming: name = "namingserver"; break;
    case kProtoTcp2: name = "TCP2"; break;
    default: return EMS_INVALID_PROTOCOL;
  }
  std::string text = std::string(name) + "://";
  if (!url.host.empty()) text += url.host + ":";
  text += std::to_string(_emsURL_hostPort(url));
  *out = std::move(text);
  return EMS_OK;
}

uint16_t _emsURL_hostPort(const _emsURL& url) { return ntohs(url.port); }

}  // namespace ems
