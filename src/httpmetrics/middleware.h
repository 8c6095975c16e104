// Server-side HTTP metrics: a metrics middleware with a pluggable recorder, and the recorder that
// writes into chain monitoring.
//
// The middleware times the inner handler (from handing it the request until it returns) and then
// calls its recorder once with the service name, the handler id (the configured id, or the
// request's URL path when that is empty), the method and the status class ("%dxx" of the status
// divided by 100). Response sizes and requests in flight are not measured.
//
// The chain-monitoring recorder matches the handler id against its path patterns and appends the
// duration, in whole milliseconds, to the histogram
// "<service>[_<pattern>]_<method>_<class>" (for example FromRS_DIO2_v1_statedetermination_PUT_2xx);
// a path that matches no pattern is not recorded.
//
// Thread-safe: recorders and middleware are shared by all request threads; patterns are added
// while the router is built (the matcher guards itself).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "async/http.h"
#include "chainmonitoring/chain_monitoring.h"
#include "httpmetrics/path_pattern.h"
#include "util/duration.h"
#include "util/error.h"
#include "util/result.h"

namespace quarion::httpmetrics {

struct HTTPReqProperties {
  std::string service;
  std::string id;
  std::string method;
  std::string code;  // status class, "2xx"
};

struct HTTPProperties {
  std::string service;
  std::string id;
};

// What the metrics middleware reports to.
class MetricsRecorder {
 public:
  virtual ~MetricsRecorder() = default;
  virtual void ObserveHTTPRequestDuration(const HTTPReqProperties& props, util::Duration duration) = 0;
  virtual void ObserveHTTPResponseSize(const HTTPReqProperties& props, int64_t size_bytes) = 0;
  virtual void AddInflightRequests(const HTTPProperties& props, int quantity) = 0;
};

struct MetricsMiddlewareConfig {
  std::shared_ptr<MetricsRecorder> recorder;
  std::string service;
  bool group_status_codes = true;       // report "2xx" rather than "200"
  bool disable_measure_size = true;     // no ObserveHTTPResponseSize
  bool disable_measure_inflight = true; // no AddInflightRequests
};

// The metrics middleware for one handler id ("" : the request's URL path).
async::Middleware MetricsMiddleware(MetricsMiddlewareConfig config, std::string handler_id);

class ChainMonitoringRecorder : public MetricsRecorder {
 public:
  explicit ChainMonitoringRecorder(std::shared_ptr<chainmonitoring::ChainMonitoring> cm) : cm_(std::move(cm)) {}

  // Adds a path pattern to match handler ids against.
  util::Error ObservePath(const std::string& pattern) { return pm_.AddPattern(pattern); }

  void ObserveHTTPRequestDuration(const HTTPReqProperties& props, util::Duration duration) override;
  void ObserveHTTPResponseSize(const HTTPReqProperties&, int64_t) override {}
  void AddInflightRequests(const HTTPProperties&, int) override {}

 private:
  std::shared_ptr<chainmonitoring::ChainMonitoring> cm_;
  PathPatternMatcher pm_;
};

// The metrics middleware over a chain-monitoring recorder, titled `title`.
class Middleware {
 public:
  // Errors: no registry "invalid cm instance, must not be nil"; an empty title or one outside
  // the name rule "invalid title name, contains spaces or special characters".
  static util::Result<std::shared_ptr<Middleware>> New(std::shared_ptr<chainmonitoring::ChainMonitoring> cm,
                                                       const std::string& title);

  // Adds a path pattern to the recorder (errors of PathPatternMatcher::AddPattern).
  util::Error ObservePath(const std::string& pattern) { return recorder_->ObservePath(pattern); }

  // The middleware for `handler_id` ("" : the request's URL path).
  async::Middleware HandlerProvider(const std::string& handler_id) const;

 private:
  Middleware(std::shared_ptr<ChainMonitoringRecorder> recorder, std::string title)
      : recorder_(std::move(recorder)), title_(std::move(title)) {}

  std::shared_ptr<ChainMonitoringRecorder> recorder_;
  std::string title_;
};

// NewMiddleware of the API router.
inline util::Result<std::shared_ptr<Middleware>> NewMiddleware(std::shared_ptr<chainmonitoring::ChainMonitoring> cm,
                                                               const std::string& title) {
  return Middleware::New(std::move(cm), title);
}

}  // namespace quarion::httpmetrics
