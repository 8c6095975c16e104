/*
 * Parses request URLs into URL values, prints them back with or without the userinfo, joins
 * endpoint elements onto paths, and picks the IT platform's URL from the environment.
 * GetITURLFromEnv reads the named variable and IT_HOST; GetITURL first tries the value as a whole
 * URL, then falls back to a host on the default port, and adds the endpoint through JoinPath,
 * which uses the path cleaner. Build is the one printer behind both String and Redacted.
 */
#include "itclient/url.h"

#include <cctype>
#include <cstdlib>
#include <vector>

#include "util/format.h"

namespace quarion::itclient {

namespace {

util::Error ParseError(const std::string& text, const std::string& why) {
  return util::Error::New("parse \"" + text + "\": " + why);
}

bool ValidScheme(const std::string& s) {
  // A scheme starts with a letter and holds only letters, digits, "+", "-" and ".": "http" and
  // "coap+tcp" pass, while "1x" and "" fail.
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  for (char c : s) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

bool ValidHostChar(char c) {
  auto u = static_cast<unsigned char>(c);
  // Space, controls and DEL are refused, as are the delimiters below, so a host can carry no path,
  // query, fragment or userinfo.
  if (u <= 0x20 || u == 0x7f) return false;
  switch (c) {
    case '<': case '>': case '"': case '{': case '}': case '|': case '\\': case '^': case '`':
    case '/': case '?': case '#': case '@':
      return false;
    default:
      return true;
  }
}

// Go's path.Clean for a rooted path.
std::string CleanRooted(const std::string& p) {
  std::vector<std::string> parts;
  size_t start = 0;
  // Using `<=` lets the segment after the last slash be seen even when it is empty, and a ".." at
  // the root is dropped. Example: "/a/./b/../c//" leaves the segments a and c, giving "/a/c".
  while (start <= p.size()) {
    size_t slash = p.find('/', start);
    if (slash == std::string::npos) slash = p.size();
    std::string seg = p.substr(start, slash - start);
    if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(seg);
    }
    start = slash + 1;
  }
  std::string out;
  for (const auto& s : parts) out += "/" + s;
  // Every segment is emitted after a "/", so no trailing slash survives, and a path with no
  // segments left becomes "/".
  return out.empty() ? "/" : out;
}

std::string Build(const URL& u, const std::string& userinfo) {
  std::string out;
  if (!u.scheme.empty()) out += u.scheme + ":";
  if (u.has_authority) {
    out += "//";
    if (!userinfo.empty()) out += userinfo + "@";
    // A host containing ":" can only be an IPv6 literal; it is stored without brackets and needs
    // them back so its colons are not read as a port.
    bool v6 = u.host.find(':') != std::string::npos;
    out += v6 ? "[" + u.host + "]" : u.host;
    if (!u.port.empty()) out += ":" + u.port;
    // Puts a "/" between the authority and a path that is not rooted, so host and path never run
    // together.
    if (!u.path.empty() && u.path[0] != '/') out += "/";
  }
  out += u.path;
  if (!u.query.empty()) out += "?" + u.query;
  if (!u.fragment.empty()) out += "#" + u.fragment;
  return out;
}

}  // namespace

std::string URL::String() const { return Build(*this, userinfo); }

// Only a present userinfo is masked, so a URL without one prints the same as String().
std::string URL::Redacted() const { return Build(*this, userinfo.empty() ? "" : "xxxxx"); }

URL URL::JoinPath(const std::string& element) const {
  URL out = *this;
  bool rooted = !path.empty() && path[0] == '/';
  // The path is rooted for cleaning and unrooted again afterwards. Example: path "/api" with
  // element "v1/" cleans to "/api/v1" and then gets back its trailing "/" as "/api/v1/"; an empty
  // path with a host and element "e" gives "//e", then "/e", then "e", and finally "/e".
  std::string p = CleanRooted((rooted ? path : "/" + path) + "/" + element);
  if (!rooted) p = p.substr(1);
  if (!element.empty() && element.back() == '/' && (p.empty() || p.back() != '/')) p += "/";
  if (out.has_authority && (p.empty() || p[0] != '/')) p = "/" + p;
  out.path = p;
  return out;
}

util::Result<URL> ParseRequestURI(const std::string& text) {
  if (text.empty()) return ParseError(text, "empty url");
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    // Controls below 0x20 and DEL anywhere refuse the whole text before any splitting.
    if (u < 0x20 || u == 0x7f) return ParseError(text, "net/url: invalid control character in URL");
  }
  URL u;
  std::string rest = text;
  if (rest[0] != '/') {
    size_t colon = rest.find(':');
    if (colon == std::string::npos || !ValidScheme(rest.substr(0, colon)) || rest.compare(colon + 1, 2, "//") != 0) {
      return ParseError(text, "invalid URI for request");
    }
    u.scheme = rest.substr(0, colon);
    for (auto& c : u.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    rest = rest.substr(colon + 3);
    // The authority ends at the first "/", "?" or "#"; everything from that character on is split
    // into path, query and fragment below.
    size_t end = rest.find_first_of("/?#");
    std::string authority = rest.substr(0, end);
    rest = end == std::string::npos ? "" : rest.substr(end);
    u.has_authority = true;
    // The last "@" splits off the userinfo, so an "@" inside a password stays in the userinfo.
    size_t at = authority.rfind('@');
    if (at != std::string::npos) {
      u.userinfo = authority.substr(0, at);
      authority = authority.substr(at + 1);
    }
    std::string port_part;
    if (!authority.empty() && authority[0] == '[') {
      size_t close = authority.find(']');
      if (close == std::string::npos) return ParseError(text, "missing ']' in host");
      u.host = authority.substr(1, close - 1);
      port_part = authority.substr(close + 1);
      if (!port_part.empty() && port_part[0] != ':') {
        return ParseError(text, "invalid port \"" + port_part + "\" after host");
      }
    } else {
      size_t c = authority.find(':');
      u.host = authority.substr(0, c);
      if (c != std::string::npos) port_part = authority.substr(c);
    }
    // A lone ":" leaves an empty digit string and so no port; any non-digit after the colon is
    // refused.
    if (!port_part.empty()) {
      std::string digits = port_part.substr(1);
      for (char ch : digits) {
        if (!std::isdigit(static_cast<unsigned char>(ch))) {
          return ParseError(text, "invalid port \"" + port_part + "\" after host");
        }
      }
      u.port = digits;
    }
    for (char ch : u.host) {
      if (!ValidHostChar(ch)) return ParseError(text, util::Sprintf("invalid character \"%c\" in host name", ch));
    }
  }
  // The fragment is split off first, so a "?" after "#" belongs to the fragment.
  size_t hash = rest.find('#');
  if (hash != std::string::npos) {
    u.fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
  }
  size_t q = rest.find('?');
  if (q != std::string::npos) {
    u.query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  u.path = rest;
  return u;
}

util::Result<URL> GetITURL(const std::string& host_or_url, const std::string& endpoint) {
  auto u = ParseRequestURI(host_or_url);
  if (!u.ok()) {
    u = ParseRequestURI(util::Sprintf("http://%s:%d", host_or_url.c_str(), kDefaultPort));
    if (!u.ok()) return u.error();
  }
  std::string e = endpoint;
  if (!e.empty() && e[0] == '/') e = e.substr(1);
  return u->JoinPath(e);
}

util::Result<URL> GetITURLFromEnv(const std::string& url_env_var, const std::string& endpoint) {
  const char* v = std::getenv(url_env_var.c_str());
  // An unset variable counts as "default".
  std::string value = v ? v : "default";
  if (value != "default") return ParseRequestURI(value);
  const char* host = std::getenv("IT_HOST");
  return GetITURL(host ? host : kBuiltinITHost, endpoint);
}

}  // namespace quarion::itclient
