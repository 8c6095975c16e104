/*
 * Records the duration of an HTTP client call as a chain-monitoring histogram. A trace holds time
 * points t0 to t7. End stamps t7 from the clock and records t7 minus the earliest start point that
 * is set. The title is joined from the base title, an optional path-pattern part and a status
 * suffix. Both constructor helpers check the monitoring instance and the title before a trace
 * exists.
 */
#include "httpmetrics/client_trace.h"

#include "httpmetrics/titles.h"

namespace quarion::httpmetrics {

HttpClientTrace::HttpClientTrace(std::shared_ptr<chainmonitoring::ChainMonitoring> cm, std::string title,
                                 std::shared_ptr<const PathPatternMatcher> pm, const util::Clock& clock)
    : cm_(std::move(cm)), title_(std::move(title)), pm_(std::move(pm)), clock_(clock) {}

util::Result<util::Duration> HttpClientTrace::GetDuration() const {
  // A zero TimePoint marks an unset point.
  if (t7_ == util::TimePoint{}) return util::Error::New("cannot calculate duration from zero end time");
  // The start is t0 if set, else t1, else t3.
  if (t0_ != util::TimePoint{}) return util::Duration(t7_ - t0_);
  if (t1_ != util::TimePoint{}) return util::Duration(t7_ - t1_);
  return util::Duration(t7_ - t3_);
}

util::Error HttpClientTrace::End(int status_code, const std::string& url_path) {
  return EndAt(clock_.Now(), status_code, url_path);
}

util::Error HttpClientTrace::EndAt(util::TimePoint t7, int status_code, const std::string& url_path) {
  t7_ = t7;
  // Any status below 300 counts as success, so 200 and 204 do while 302 does not.
  success_ = status_code < 300;
  auto d = GetDuration();
  if (!d.ok()) return d.error();
  std::vector<std::string> parts{title_};
  // Without a matcher the title has no pattern part.
  if (pm_) {
    auto pattern = pm_->GetMatch(url_path);
    // A path that matches no pattern returns the matcher's error, and nothing is recorded.
    if (!pattern.ok()) return pattern.error();
    parts.push_back(PatternTitlePart(*pattern));
  }
  auto suffix = GetTitleSuffix(status_code);
  if (!suffix.ok()) return suffix.error();
  parts.push_back(*suffix);
  std::string title = JoinTitle(parts);
  // RecordDuration returning false means no histogram exists under that title.
  if (!RecordDuration(*cm_, title, *d)) return util::Error::New("no histogram for " + title);
  return {};
}

util::Result<std::unique_ptr<HttpClientTrace>> WithPatternMatchingClientTrace(
    std::shared_ptr<chainmonitoring::ChainMonitoring> cm, const std::string& title,
    std::shared_ptr<const PathPatternMatcher> pm, const util::Clock& clock) {
  if (!cm) return util::Error::New("invalid cm instance, must not be nil");
  if (util::Error err = ValidateTitle(title)) return err;
  return std::make_unique<HttpClientTrace>(std::move(cm), title, std::move(pm), clock);
}

util::Result<std::unique_ptr<HttpClientTrace>> WithClientTrace(std::shared_ptr<chainmonitoring::ChainMonitoring> cm,
                                                                const std::string& title,
                                                                const util::Clock& clock) {
  // Same checks, without a path-pattern part in the title.
  return WithPatternMatchingClientTrace(std::move(cm), title, nullptr, clock);
}

}  // namespace quarion::httpmetrics
