/*
 * Turns service names, path patterns and status codes into histogram titles, and writes one
 * duration sample. Callers build a title with JoinTitle from parts made by PatternTitlePart and
 * GetTitleSuffix. RecordDuration then looks that title up in the registry and appends the sample.
 */
#include "httpmetrics/titles.h"

#include "chainmonitoring/names.h"
#include "util/format.h"

namespace quarion::httpmetrics {

std::string RemoveExtraSeparators(const std::string& text) {
  std::string out;
  for (char c : text) {
    // A '_' is skipped when the output already ends in one, so "a___b" becomes "a_b".
    if (c == '_' && !out.empty() && out.back() == '_') continue;
    out.push_back(c);
  }
  // After collapsing, at most one separator can remain at either end, so one removal per end is
  // enough.
  if (!out.empty() && out.front() == '_') out.erase(0, 1);
  if (!out.empty() && out.back() == '_') out.pop_back();
  return out;
}

std::string PatternTitlePart(const std::string& pattern) {
  return RemoveExtraSeparators(chainmonitoring::ReplaceInvalidCharacters(pattern, "_"));
}

util::Result<std::string> GetTitleSuffix(int status_code) {
  if (status_code >= 200 && status_code <= 299) return std::string("2xx");
  if (status_code >= 400 && status_code <= 499) return std::string("4xx");
  if (status_code >= 500 && status_code <= 599) return std::string("5xx");
  return util::Error::New(util::Sprintf("not interested in response code %d", status_code));
}

util::Error ValidateTitle(const std::string& title) {
  if (title.empty() || !chainmonitoring::IsValidName(title)) {
    return util::Error::New("invalid title name, contains spaces or special characters");
  }
  return {};
}

bool RecordDuration(chainmonitoring::ChainMonitoring& cm, const std::string& title, util::Duration d) {
  auto h = cm.Histogram(title);
  if (!h) return false;
  h->WithUnit(chainmonitoring::Unit::kMillisecond);
  // Integer division truncates: 1.9 ms is recorded as 1, and anything under 1 ms as 0.
  auto ms = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count() / 1000000;
  h->Append(static_cast<double>(ms));
  return true;
}

std::string JoinTitle(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    // Empty parts are skipped, so a missing pattern part leaves no doubled "_".
    if (p.empty()) continue;
    if (!out.empty()) out += "_";
    out += p;
  }
  return out;
}

}  // namespace quarion::httpmetrics
