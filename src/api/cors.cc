/*
 * Builds a CORS middleware from CorsOptions. The options are normalised once into a shared Policy,
 * with methods upper-cased and "*" turned into a flag. Each handler the middleware wraps consults
 * that Policy. Preflight requests are answered and end here. All other requests get an origin
 * header when allowed and are then passed to the wrapped handler.
 */
#include "api/cors.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <memory>

namespace quarion::api {

namespace {

// Case-insensitive equality; comparing sizes first keeps a prefix from counting as a match.
bool EqualFold(const std::string& a, const std::string& b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

// Splits a comma list into trimmed, non-empty items: " a , ,B" gives {"a", "B"}, and an empty
// string gives nothing.
std::vector<std::string> SplitList(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= s.size()) {
    size_t comma = s.find(',', start);
    if (comma == std::string::npos) comma = s.size();
    std::string item = Trim(s.substr(start, comma - start));
    if (!item.empty()) out.push_back(item);
    start = comma + 1;
  }
  return out;
}

std::string Join(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) {
    if (!out.empty()) out += ", ";
    out += s;
  }
  return out;
}

struct Policy {
  bool all_origins = false;
  std::vector<std::string> origins;
  std::vector<std::string> methods;  // upper case
  std::vector<std::string> headers;

  bool OriginAllowed(const std::string& origin) const {
    if (all_origins) return true;
    return std::any_of(origins.begin(), origins.end(), [&](const auto& o) { return EqualFold(o, origin); });
  }
  bool MethodAllowed(const std::string& method) const {
    return std::find(methods.begin(), methods.end(), method) != methods.end();
  }
  bool HeaderAllowed(const std::string& header) const {
    return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return EqualFold(h, header); });
  }
  std::string AllowOrigin(const std::string& origin) const { return all_origins ? "*" : origin; }
};

}  // namespace

async::Middleware Cors(CorsOptions options) {
  auto policy = std::make_shared<Policy>();
  for (const auto& o : options.allowed_origins) {
    // The "*" entry also stays in origins, but OriginAllowed answers from the flag before it looks
    // at the list.
    if (o == "*") policy->all_origins = true;
    policy->origins.push_back(o);
  }
  for (auto m : options.allowed_methods) {
    std::transform(m.begin(), m.end(), m.begin(), [](unsigned char c) { return std::toupper(c); });
    policy->methods.push_back(m);
  }
  policy->headers = options.allowed_headers;

  return [policy](async::Handler next) -> async::Handler {
    return [policy, next = std::move(next)](async::Request& req, async::Response& res) {
      const std::string origin = req.headers.Get("Origin");
      // A preflight is answered with 200 here and never reaches next. A disallowed origin, method
      // or header simply returns, leaving the reply without any Access-Control-Allow headers.
      if (req.method == "OPTIONS" && req.headers.Has("Access-Control-Request-Method")) {
        res.headers.Add("Vary", "Origin, Access-Control-Request-Method, Access-Control-Request-Headers");
        res.status = 200;
        res.body.clear();
        if (origin.empty() || !policy->OriginAllowed(origin)) return;
        std::string method = req.headers.Get("Access-Control-Request-Method");
        // Upper-cased because the stored methods are, and MethodAllowed compares exactly.
        std::transform(method.begin(), method.end(), method.begin(), [](unsigned char c) { return std::toupper(c); });
        if (!policy->MethodAllowed(method)) return;
        auto requested = SplitList(req.headers.Get("Access-Control-Request-Headers"));
        for (const auto& h : requested) {
          if (!policy->HeaderAllowed(h)) return;
        }
        res.headers.Set("Access-Control-Allow-Origin", policy->AllowOrigin(origin));
        res.headers.Set("Access-Control-Allow-Methods", Join(policy->methods));
        // Echoes the headers as the browser sent them, not the configured list.
        if (!requested.empty()) res.headers.Set("Access-Control-Allow-Headers", Join(requested));
        return;
      }
      res.headers.Add("Vary", "Origin");
      if (!origin.empty() && policy->OriginAllowed(origin) &&
          (req.method == "OPTIONS" || policy->MethodAllowed(req.method))) {
        res.headers.Set("Access-Control-Allow-Origin", policy->AllowOrigin(origin));
      }
      next(req, res);
    };
  };
}

}  // namespace quarion::api
