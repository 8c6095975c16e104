/*
 * Stores path patterns for metrics and finds the pattern that a concrete URL path belongs to.
 * AddPattern validates a pattern, rewrites braced parameters to the colon form, and keeps the list
 * sorted under the write lock. GetMatch scans the list from the back under a shared lock and
 * returns the first pattern that MatchPattern accepts.
 */
#include "httpmetrics/path_pattern.h"

#include <algorithm>
#include <mutex>
#include <regex>

namespace quarion::httpmetrics {

namespace {

const std::regex& ValidPattern() {
  // Accepts "/", "/a/" and "/a/:b/{c}"; the regex also accepts the empty string, which AddPattern
  // rejects before this check.
  static const std::regex re(R"(^(?:/(?::?\w+|\{\w+\}))*(?:/?)$)");
  return re;
}

const std::regex& BracedParam() {
  static const std::regex re(R"(/\{(\w+)\})");
  return re;
}

// Each "/" marks a boundary, so "/a/" splits into "", "a", "", and an empty string gives one empty
// part.
std::vector<std::string_view> Split(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t slash = s.find('/', start);
    if (slash == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, slash - start));
    start = slash + 1;
  }
}

}  // namespace

bool MatchPattern(const std::string& pattern, const std::string& path) {
  auto pp = Split(pattern);
  auto parts = Split(path);
  // The part counts must agree, so "/a/:id" never matches "/a/1/2", and a trailing slash changes
  // the count.
  if (pp.size() != parts.size()) return false;
  for (size_t i = 0; i < pp.size(); ++i) {
    if (!pp[i].empty() && pp[i][0] == ':') continue;
    if (pp[i] != parts[i]) return false;
  }
  return true;
}

util::Error PathPatternMatcher::AddPattern(const std::string& pattern) {
  if (pattern.empty()) return util::Error::New("cannot add empty path pattern");
  if (!std::regex_match(pattern, ValidPattern())) return util::Error::New("cannot add invalid path pattern");
  // For example, "/v1/{id}" is stored as "/v1/:id", so both spellings are handled alike by
  // MatchPattern.
  std::string stored = std::regex_replace(pattern, BracedParam(), "/:$1");
  std::unique_lock lock(mu_);
  patterns_.push_back(std::move(stored));
  std::sort(patterns_.begin(), patterns_.end());
  return {};
}

util::Result<std::string> PathPatternMatcher::GetMatch(const std::string& path) const {
  std::shared_lock lock(mu_);
  // Reverse order tries "/v1/status" before "/v1/:id", because ':' sorts below letters.
  for (auto it = patterns_.rbegin(); it != patterns_.rend(); ++it) {
    if (MatchPattern(*it, path)) return *it;
  }
  return util::Error::New("path \"" + path + "\" cannot be matched to a pattern");
}

std::vector<std::string> PathPatternMatcher::Patterns() const {
  std::shared_lock lock(mu_);
  return patterns_;
}

}  // namespace quarion::httpmetrics
