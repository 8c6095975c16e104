#include "health/mux.h"

namespace quarion::health {

namespace {

bool IsParam(const std::string& segment) {
  return (!segment.empty() && segment[0] == ':') ||
         (segment.size() >= 2 && segment.front() == '{' && segment.back() == '}');
}

bool Matches(const std::vector<std::string>& pattern, const std::vector<std::string>& path) {
  if (pattern.size() != path.size()) return false;
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (IsParam(pattern[i])) {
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
    if (pa != pb) return !pa;
  }
  return false;
}

}  // namespace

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

void Mux::Handle(const std::string& method, const std::string& pattern, async::Handler handler) {
  for (auto& r : routes_) {
    if (r.pattern != pattern) continue;
    for (auto& [m, h] : r.methods) {
      if (m == method) {
        h = std::move(handler);
        return;
      }
    }
    r.methods.emplace_back(method, std::move(handler));
    return;
  }
  routes_.push_back(Route{pattern, SplitPath(pattern), {{method, std::move(handler)}}});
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
  for (const auto& [method, handler] : route->methods) {
    if (method == request.method) {
      request.route_pattern = route->pattern;
      handler(request, response);
      return;
    }
  }
  response.status = 405;
  for (const auto& m : route->methods) response.headers.Add("Allow", m.first);
  response.body.clear();
}

}  // namespace quarion::health
