// HttpClientTrace times one outgoing HTTP request and records its duration, in whole
// milliseconds, in the chain-monitoring histogram "<title>[_<pattern>]_<class>" (class 2xx, 4xx
// or 5xx). The HTTP client calls the hooks as the request proceeds — name resolution started
// (t0) and done (t1), connecting started (t1 while still unset), connection established (t2),
// connection obtained (t3) — and End once the answer is there. The duration runs from t0, else
// t1, else t3 (a reused connection) to the end.
//
// One trace per request; it is written by that request's thread only. Not thread-safe.
#pragma once

#include <memory>
#include <string>

#include "chainmonitoring/chain_monitoring.h"
#include "httpmetrics/path_pattern.h"
#include "util/clock.h"
#include "util/duration.h"
#include "util/result.h"

namespace quarion::httpmetrics {

class HttpClientTrace {
 public:
  HttpClientTrace(std::shared_ptr<chainmonitoring::ChainMonitoring> cm, std::string title,
                  std::shared_ptr<const PathPatternMatcher> pm, const util::Clock& clock);

  // The hooks; each records the given time.
  void DNSStart(util::TimePoint t) { t0_ = t; }
  void DNSDone(util::TimePoint t) { t1_ = t; }
  void ConnectStart(util::TimePoint t) {
    if (t1_ == util::TimePoint{}) t1_ = t;
  }
  void ConnectDone(util::TimePoint t) { t2_ = t; }
  void GotConn(util::TimePoint t) { t3_ = t; }

  // Ends the exchange now (EndAt the clock's time).
  util::Error End(int status_code, const std::string& url_path);
  // Ends the exchange at `t7` with the response's status and the request's URL path, and records
  // the sample. Errors (no sample): "cannot calculate duration from zero end time", the matcher's
  // error when the path matches no pattern, "not interested in response code %d", and
  // "no histogram for <title>" when the registry gives none.
  util::Error EndAt(util::TimePoint t7, int status_code, const std::string& url_path);

  // Errors: "cannot calculate duration from zero end time".
  util::Result<util::Duration> GetDuration() const;
  // Status below 300, as set by End.
  bool IsSuccess() const { return success_; }

 private:
  std::shared_ptr<chainmonitoring::ChainMonitoring> cm_;
  std::string title_;
  std::shared_ptr<const PathPatternMatcher> pm_;
  const util::Clock& clock_;
  util::TimePoint t0_{}, t1_{}, t2_{}, t3_{}, t7_{};
  bool success_ = false;
};

// A trace for one request whose path is matched against `pm` for the title. Errors: no registry
// "invalid cm instance, must not be nil"; an empty title or one outside the name rule "invalid
// title name, contains spaces or special characters".
util::Result<std::unique_ptr<HttpClientTrace>> WithPatternMatchingClientTrace(
    std::shared_ptr<chainmonitoring::ChainMonitoring> cm, const std::string& title,
    std::shared_ptr<const PathPatternMatcher> pm, const util::Clock& clock = util::SystemClock());

// The same without a matcher: the path is not part of the title.
util::Result<std::unique_ptr<HttpClientTrace>> WithClientTrace(std::shared_ptr<chainmonitoring::ChainMonitoring> cm,
                                                                const std::string& title,
                                                                const util::Clock& clock = util::SystemClock());

}  // namespace quarion::httpmetrics
