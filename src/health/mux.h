// Mux: the request routing under the health router. Routes are kept per path pattern and
// method; a pattern is a path whose segments are literal or a parameter (":name" or "{name}",
// which matches any one non-empty segment). Where several patterns match a path, the one whose
// first differing segment is literal wins. A path that no pattern matches is answered 404 with
// the text "404 page not found"; a matched path without a route for the method is answered 405
// with an empty body and one "Allow" header per method that the path has.
//
// The matched pattern is put into the request (`route_pattern`) before the route's handler runs.
// Routes are only added while the router is built, before it serves; serving only reads, so
// concurrent requests need no lock.
#pragma once

#include <string>
#include <vector>

#include "async/http.h"

namespace quarion::health {

class Mux {
 public:
  // Adds (or replaces) the handler of `method` on `pattern`; `may_block` tells whether it may
  // wait (for a full queue, say) before it answers.
  void Handle(const std::string& method, const std::string& pattern, async::Handler handler, bool may_block = true);

  void ServeHTTP(async::Request& request, async::Response& response) const;

  // Whether serving `request` may wait: only a route's handler that may block does; the answers of
  // the mux itself (404, 405) never wait.
  bool MayBlock(const async::Request& request) const;

 private:
  struct Route {
    std::string pattern;
    std::vector<std::string> segments;
    struct Method {
      std::string name;
      async::Handler handler;
      bool may_block = true;
    };
    std::vector<Method> methods;  // in the order added
  };
  const Route* Match(const std::string& path) const;

  std::vector<Route> routes_;
};

// The parts of a path between the slashes ("/a/b/" gives "", "a", "b", "").
std::vector<std::string> SplitPath(const std::string& path);

}  // namespace quarion::health
