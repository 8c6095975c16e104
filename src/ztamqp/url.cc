/*
 * Splits a broker URL into scheme, user information, host, port and the remaining text. Before
 * splitting, it rejects control characters and malformed percent escapes anywhere in the text. The
 * authority is parsed only after "//"; otherwise everything after the scheme stays unparsed in
 * rest. RedactedURL rebuilds the text from the parts but leaves out userinfo.
 */
#include "ztamqp/url.h"

#include <cctype>

namespace quarion::ztamqp {
namespace {

const util::Error& InvalidURL() {
  static const util::Error kInvalid = util::Error::New("invalid url");
  return kInvalid;
}

bool ValidEscapes(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    // A "%" needs two hex digits after it: "%4" at the end or "%zz" fails, while "%41" passes and
    // the loop skips both digits.
    if (i + 2 >= s.size() || !std::isxdigit(static_cast<unsigned char>(s[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      return false;
    }
    i += 2;
  }
  return true;
}

}  // namespace

util::Result<BrokerURL> ParseBrokerURL(std::string_view text) {
  for (unsigned char c : text) {
    // Bytes below 0x20 and DEL are rejected; bytes of 0x80 and above pass.
    if (c < 0x20 || c == 0x7f) return InvalidURL();
  }
  if (!ValidEscapes(text)) return InvalidURL();

  BrokerURL url;
  std::string_view rest = text;
  // Scheme: a letter, then letters, digits, "+", "-", "." up to the first ":".
  size_t colon = rest.find(':');
  bool has_scheme = false;
  if (colon != std::string_view::npos) {
    if (colon == 0) return InvalidURL();  // missing protocol scheme
    // A colon after text that is not a valid scheme, such as "1b:x", leaves has_scheme false, and
    // the branch below judges it.
    has_scheme = std::isalpha(static_cast<unsigned char>(rest[0]));
    for (size_t i = 1; has_scheme && i < colon; ++i) {
      unsigned char c = rest[i];
      has_scheme = std::isalnum(c) || c == '+' || c == '-' || c == '.';
    }
  }
  if (has_scheme) {
    url.scheme = std::string(rest.substr(0, colon));
    rest.remove_prefix(colon + 1);
  } else if (colon != std::string_view::npos) {
    // Without a scheme, a colon in the first path segment makes the text ambiguous.
    size_t slash = rest.find('/');
    if (slash == std::string_view::npos || colon < slash) return InvalidURL();
  }

  if (rest.substr(0, 2) == "//") {
    url.has_authority = true;
    rest.remove_prefix(2);
    size_t end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    url.rest = end == std::string_view::npos ? "" : std::string(rest.substr(end));
    // The last "@" ends the user information, so an "@" inside the password stays in userinfo.
    size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
      url.userinfo = std::string(authority.substr(0, at));
      authority.remove_prefix(at + 1);
    }
    std::string_view hostport = authority;
    if (!hostport.empty() && hostport[0] == '[') {
      size_t close = hostport.find(']');
      if (close == std::string_view::npos) return InvalidURL();
      url.host = std::string(hostport.substr(1, close - 1));
      hostport.remove_prefix(close + 1);
      if (!hostport.empty()) {
        if (hostport[0] != ':') return InvalidURL();
        url.port = std::string(hostport.substr(1));
      }
    } else {
      // The last colon splits off the port: "host:5672" gives host "host" and port "5672", and
      // "host:" gives an empty port, which the digit check allows.
      size_t pc = hostport.rfind(':');
      if (pc != std::string_view::npos) {
        url.host = std::string(hostport.substr(0, pc));
        url.port = std::string(hostport.substr(pc + 1));
      } else {
        url.host = std::string(hostport);
      }
    }
    for (unsigned char c : url.port) {
      if (!std::isdigit(c)) return InvalidURL();
    }
  } else {
    url.rest = std::string(rest);
  }
  return url;
}

std::string RedactedURL(const BrokerURL& url) {
  std::string out;
  if (!url.scheme.empty()) out += url.scheme + ":";
  if (url.has_authority) {
    out += "//";
    // A host containing a colon is bracketed again, so "::1" becomes "[::1]" and the port stays
    // separable.
    if (url.host.find(':') != std::string::npos) {
      out += "[" + url.host + "]";
    } else {
      out += url.host;
    }
    if (!url.port.empty()) out += ":" + url.port;
  }
  out += url.rest;
  return out;
}

}  // namespace quarion::ztamqp
