// URLs of the IT platform's endpoints: a small parser for absolute URLs and absolute paths, and
// the rules that turn a configured host or base URL and an endpoint into a target URL.
// Values and pure functions; thread-safe.
#pragma once

#include <string>

#include "util/result.h"

namespace quarion::itclient {

// The IT platform's port when only a host is known.
inline constexpr int kDefaultPort = 8080;

// The IT host when neither a URL variable nor IT_HOST names one.
inline constexpr const char* kBuiltinITHost = "itplatform.onrsu.local";

struct URL {
  std::string scheme;    // "" for a bare path
  std::string userinfo;  // "user:password" or "" (kept for the request, never logged)
  std::string host;      // without port; IPv6 literals without brackets
  std::string port;      // digits, or ""
  std::string path;
  std::string query;     // without "?"
  std::string fragment;  // without "#"
  bool has_authority = false;

  // The URL as text, userinfo included: only for making the request.
  std::string String() const;
  // The URL as text with the userinfo replaced by "xxxxx": for logs and errors.
  std::string Redacted() const;
  // A copy with `element` joined to the path as one more element (the result is cleaned: "//",
  // "." and ".." resolved; a trailing "/" of the element kept; a URL with a host gets a rooted
  // path).
  URL JoinPath(const std::string& element) const;
};

// Parses an absolute URL ("scheme://host[:port]/path?query#fragment") or an absolute path
// ("/path?query"). Anything else (a bare host name, "host:port") is refused with
// `parse "<text>": invalid URI for request`; a port that is not decimal with `invalid port`.
util::Result<URL> ParseRequestURI(const std::string& text);

// The URL of `endpoint` on `host_or_url`, which is either a whole URL or a host name (reached as
// "http://<host>:8080"). One leading "/" of the endpoint is dropped before joining.
util::Result<URL> GetITURL(const std::string& host_or_url, const std::string& endpoint);

// The URL from the environment variable `url_env_var`: a value other than "default" is the whole
// URL (the endpoint is not added); unset or "default" gives the endpoint on the IT host
// (IT_HOST when set, also when empty, else kBuiltinITHost).
util::Result<URL> GetITURLFromEnv(const std::string& url_env_var, const std::string& endpoint);

}  // namespace quarion::itclient
