// PathPatternMatcher maps concrete URL paths to registered path patterns, so that paths with
// variable parts share one metric. A pattern is made of segments "/name", "/:name" or "/{name}"
// (word characters only), optionally ending in "/"; "{name}" is stored as ":name". Matching:
// pattern and path split at every "/" must have the same number of parts, and each literal part
// must equal the path's part byte for byte (a ":name" part matches any part, also an empty one).
// Patterns are kept sorted ascending and tried from the last to the first, so a literal part
// wins over a parameter at the same place (":" sorts before letters), except for a literal that
// begins with a digit.
//
// Thread-safe: a read-write lock guards the list (in practice patterns are added while a router
// is built and only read afterwards).
#pragma once

#include <shared_mutex>
#include <string>
#include <vector>

#include "util/error.h"
#include "util/result.h"

namespace quarion::httpmetrics {

class PathPatternMatcher {
 public:
  PathPatternMatcher() = default;
  PathPatternMatcher(const PathPatternMatcher&) = delete;
  PathPatternMatcher& operator=(const PathPatternMatcher&) = delete;

  // Errors: "cannot add empty path pattern", "cannot add invalid path pattern". The same
  // pattern may be added twice.
  util::Error AddPattern(const std::string& pattern);

  // The pattern that matches `path`, or `path "<path>" cannot be matched to a pattern`.
  util::Result<std::string> GetMatch(const std::string& path) const;

  // A copy of the sorted list.
  std::vector<std::string> Patterns() const;

 private:
  mutable std::shared_mutex mu_;  // guards patterns_
  std::vector<std::string> patterns_;
};

// True when the path matches the (stored, ":name" form) pattern.
bool MatchPattern(const std::string& pattern, const std::string& path);

}  // namespace quarion::httpmetrics
