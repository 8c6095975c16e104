/*
 * Matches request paths against route patterns segment by segment and calls the handler for the
 * request's method. Handle keeps the routes in the order added. Match scans every route and
 * replaces its best match only with a strictly preferred one, so among equally preferred patterns
 * the first added wins.
 */
#include "health/mux.h"

namespace quarion::health {

namespace {

// A lone ":" and "{}" also count as parameters.
bool IsParam(const std::string& segment) {
  return (!segment.empty() && segment[0] == ':') ||
         (segment.size() >= 2 && segment.front() == '{' && segment.back() == '}');
}

bool Matches(const std::vector<std::string>& pattern, const std::vector<std::string>& path) {
  // A pattern never matches a longer or shorter path: "/a" does not match "/a/b".
  if (pattern.size() != path.size()) return false;
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (IsParam(pattern[i])) {
      // "/users/" splits into "", "users", "", so it does not match "/users/:id".
      if (path[i].empty()) return false;
    } else if (pattern[i] != path[i]) {
      return false;
    }
  }
  return true;
}

// True when `a` is preferred over `b`: at the first segment where one is literal and the other a
// parameter, the literal one.
bool Preferred(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    bool pa = IsParam(a[i]);
    bool pb = IsParam(b[i]);
    // For the path "/a/b", "/a/b" beats "/a/:x": both agree at "" and "a", and at index 2 the
    // literal one wins.
    if (pa != pb) return !pa;
  }
  // Patterns whose segments are of the same kinds all the way through prefer neither, so the
  // earlier route stays best.
  return false;
}

}  // namespace

// An empty path gives one empty segment and "/" gives two.
std::vector<std::string> SplitPath(const std::string& path) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos) {
      out.push_back(path.substr(start));
      return out;
    }
    out.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
}

void Mux::Handle(const std::string& method, const std::string& pattern, async::Handler handler, bool may_block) {
  for (auto& r : routes_) {
    // Patterns are compared as text, so "/a/:x" and "/a/{x}" become two routes, and only the first
    // added is ever matched.
    if (r.pattern != pattern) continue;
    for (auto& m : r.methods) {
      if (m.name == method) {
        m.handler = std::move(handler);
        m.may_block = may_block;
        return;
      }
    }
    // A new method on a known pattern is appended, and that order is the order of the Allow
    // headers.
    r.methods.push_back({method, std::move(handler), may_block});
    return;
  }
  routes_.push_back(Route{pattern, SplitPath(pattern), {{method, std::move(handler), may_block}}});
}

const Mux::Route* Mux::Match(const std::string& path) const {
  auto parts = SplitPath(path);
  const Route* best = nullptr;
  for (const auto& r : routes_) {
    if (!Matches(r.segments, parts)) continue;
    if (!best || Preferred(r.segments, best->segments)) best = &r;
  }
  return best;
}

void Mux::ServeHTTP(async::Request& request, async::Response& response) const {
  const Route* route = Match(request.path);
  if (!route) {
    response.status = 404;
    response.headers.Set("Content-Type", "text/plain; charset=utf-8");
    response.headers.Set("X-Content-Type-Options", "nosniff");
    response.body = "404 page not found\n";
    return;
  }
  for (const auto& m : route->methods) {
    if (m.name == request.method) {
      // The router's name middleware reads this to find the route's name, so it must be set before
      // the handler runs.
      request.route_pattern = route->pattern;
      m.handler(request, response);
      return;
    }
  }
  response.status = 405;
  for (const auto& m : route->methods) response.headers.Add("Allow", m.name);
  response.body.clear();
}

bool Mux::MayBlock(const async::Request& request) const {
  const Route* route = Match(request.path);
  // An unmatched path gets the 404, which never waits.
  if (!route) return false;
  for (const auto& m : route->methods) {
    if (m.name == request.method) return m.may_block;
  }
  return false;
}

}  // namespace quarion::health
